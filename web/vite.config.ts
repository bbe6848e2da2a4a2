/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig, loadEnv } from 'vite';
import { pageHtml } from './build/page-html.ts';

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, process.cwd(), 'VITE_');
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
