// Build steps of the entry document and the classic scripts it loads by fixed path.
//
// - The main module's script tag is put inside an HTML comment: the browser must not load it by
//   itself, because every stored value of the page is keyed by the brand code, which the
//   document's own start script asks the program for first and then loads the module (see
//   index.html). The start script finds the tag inside the comment.
// - "/js/polyfill.min.js", "/js/Sortable.min.js" and "/js/cnchar.min.js" come from their npm
//   packages (pinned in the lockfile), in the build and on the development server alike.
// - Outside services (icon font host, analytics script and account, the maker's configuration
//   storage) are configuration: `.env` leaves them empty and the page then loads nothing from
//   outside. Their values enter the document only as escaped attribute values.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';
import { analyticsKeyPattern } from '../src/brand/analytics.ts';

const require = createRequire(import.meta.url);

export const classicScripts: Record<string, string> = {
  '/js/polyfill.min.js': 'core-js-bundle/minified.js',
  '/js/Sortable.min.js': 'sortablejs/Sortable.min.js',
  '/js/cnchar.min.js': 'cnchar/cnchar.min.js',
};

export interface OutsideConfig {
  iconFontUrl: string;
  analyticsScript: string;
  analyticsId: string;
  analyticsCk: string;
  confStorage: string;
}

function attr(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// The entry module's tag, as Vite writes it in the build (src "/assets/index-….js") or serves it
// in development (src "/src/main.ts").
const entryTag = /<script\b[^>]*\btype="module"[^>]*\bsrc="(?:\/assets\/index-[^"]*\.js|\/src\/main\.ts)"[^>]*><\/script>/;

export function commentOutEntry(html: string): string {
  const match = entryTag.exec(html);
  if (!match) throw new Error('the entry document has no main module tag to hold back');
  return html.replace(match[0], `<!-- ${match[0]} -->`);
}

export function outsideTags(html: string, config: OutsideConfig): string {
  const font = config.iconFontUrl
    ? `<link rel="stylesheet" href="${attr(config.iconFontUrl)}" />`
    : '';
  const analyticsOk =
    config.analyticsScript !== '' &&
    analyticsKeyPattern.test(config.analyticsId) &&
    analyticsKeyPattern.test(config.analyticsCk);
  const analytics = analyticsOk
    ? `<script charset="UTF-8" id="LA_COLLECT" src="${attr(config.analyticsScript)}"></script>`
    : '';
  return html
    .replace('<!-- outside:icon-font -->', font)
    .replace('<!-- outside:analytics -->', analytics)
    .replace('%ANALYTICS_ID%', analyticsOk ? attr(config.analyticsId) : '')
    .replace('%ANALYTICS_CK%', analyticsOk ? attr(config.analyticsCk) : '')
    .replace('%CONF_STORAGE%', attr(config.confStorage));
}

export function pageHtml(config: OutsideConfig): Plugin {
  return {
    name: 'vantrel-page-html',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => commentOutEntry(outsideTags(html, config)),
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = req.url ? classicScripts[req.url.split('?')[0]] : undefined;
        if (!file) return next();
        res.setHeader('Content-Type', 'text/javascript');
        res.end(readFileSync(require.resolve(file)));
      });
    },
    generateBundle() {
      for (const [path, file] of Object.entries(classicScripts)) {
        this.emitFile({ type: 'asset', fileName: path.slice(1), source: readFileSync(require.resolve(file)) });
      }
    },
  };
}
