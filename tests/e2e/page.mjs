// Headless Chromium for end-to-end tests of the page (playwright-core driving Debian's chromium),
// shared by every page test here.
//
//   const browser = await openBrowser();              // a fresh profile, removed by close()
//   const page = await browser.page(run.at('/'));      // the program's page
//   await browser.close();
//
// Every page records, from its very first frame, what the start sequence does (window.__start):
// the body's background colour at the first frame, when the main module was requested and when
// the loading overlay went away (page clock, ms).
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumOptions = {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  viewport: { width: 1400, height: 900 },
};

function recordStart() {
  const start = (window.__start = { firstFrameBackground: null, moduleRequestedAt: null, overlayGoneAt: null });
  const frame = () => {
    if (!document.body) return requestAnimationFrame(frame);
    start.firstFrameBackground = getComputedStyle(document.body).backgroundColor;
    start.overlayAtFirstFrame = document.body.classList.contains('pageBeforeLoaded');
  };
  requestAnimationFrame(frame);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'childList') {
        for (const n of r.addedNodes) {
          if (n.nodeName === 'SCRIPT' && n.type === 'module' && /^\/assets\/index-/.test(n.getAttribute('src') || ''))
            start.moduleRequestedAt ??= performance.now();
        }
      } else if (r.target === document.body && start.moduleRequestedAt !== null && !document.body.classList.contains('pageBeforeLoaded')) {
        start.overlayGoneAt ??= performance.now();
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
}

export async function openBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'vantrel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, chromiumOptions);
  await context.addInitScript(recordStart);
  const messages = [];
  context.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  return {
    context,
    messages,
    async page(url) {
      const page = context.pages()[0] ?? (await context.newPage());
      page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
      if (url) await page.goto(url);
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Waits until the page's main module has set up window.storage (the page state and settings).
export async function pageReady(page, timeout = 60000) {
  await page.waitForFunction(() => window.storage && window.storage.config && window.storage.storage, null, { timeout });
}
