/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig, loadEnv } from 'vite';
import { pageHtml } from './build/page-html.ts';
import { fixedScriptsPlugin } from './build/fixed-scripts.ts';

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, process.cwd(), 'VITE_');
  // The ".vt" cipher constants must have the lengths the format needs.
  if (!/^[a-z]{16}$/.test(env.VITE_VT_KEY ?? '')) throw new Error('VITE_VT_KEY must be 16 lower-case letters');
  if (!/^[a-z]{15}$/.test(env.VITE_VT_IV ?? '')) throw new Error('VITE_VT_IV must be 15 lower-case letters');
  return {
    // Absolute addresses under "/": the program serves the page at its origin's root, and routes
    // such as "/home" fall back to the entry document on both of its faces.
    base: '/',
    plugins: [
      vue(),
      pageHtml({
        iconFontUrl: env.VITE_ICON_FONT_URL ?? '',
        analyticsScript: env.VITE_ANALYTICS_SCRIPT ?? '',
        analyticsId: env.VITE_ANALYTICS_ID ?? '',
        analyticsCk: env.VITE_ANALYTICS_CK ?? '',
        confStorage: env.VITE_CONF_STORAGE ?? '',
      }),
      fixedScriptsPlugin(),
    ],
    resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
    define: { __VUE_PROD_DEVTOOLS__: false },
    build: {
      assetsInlineLimit: 0,
      chunkSizeWarningLimit: 2000,
      target: 'es2022',
    },
    worker: { format: 'es' },
    server: { port: 8080, strictPort: true, host: '127.0.0.1' },
    test: {
      environment: 'happy-dom',
      include: ['tests/unit/**/*.test.ts'],
      restoreMocks: true,
    },
  };
});
