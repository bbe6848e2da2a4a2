// The page in the real program (browser face, phone-sim as the device helper without phones) in
// headless Chromium: the start sequence from the first frame to the home screen, the window
// title, page-wide keys, prompts from the program, themes and languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { tmpdir } from 'node:os';
import { Installation, brandTitle } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';

const output = process.env.VANTREL_TEST_OUTPUT || tmpdir();

function recordRoutes() {
  window.__routes = [];
  for (const name of ['pushState', 'replaceState']) {
    const original = history[name].bind(history);
    history[name] = (...args) => {
      const result = original(...args);
      window.__routes.push([location.pathname, performance.now()]);
      return result;
    };
  }
}

test('the page starts in order, shows the home screen and wears its brand', async () => {
  const install = await Installation.create({ phones: 0 });
  const run = await install.start();
  const browser = await openBrowser();
  try {
    await browser.context.addInitScript(recordRoutes);
    const page = await browser.page(run.url);

    // The overlay is there from the first frame, light by default, and goes 2 s after the main
    // module was requested.
    await page.waitForFunction(() => window.__start.overlayGoneAt !== null, null, { timeout: 60000 });
    const start = await page.evaluate(() => window.__start);
    assert.equal(start.overlayAtFirstFrame, true);
    assert.equal(start.firstFrameBackground, 'rgb(235, 238, 241)');
    assert.ok(start.overlayGoneAt - start.moduleRequestedAt >= 1990, JSON.stringify(start));

    // "/" → "/loading" → "/home" 5 s later without phones, with the welcome view.
    await page.waitForURL('**/home', { timeout: 60000 });
    const routes = await page.evaluate(() => window.__routes);
    const loading = routes.find(([p]) => p === '/loading');
    const home = routes.find(([p]) => p === '/home');
    assert.ok(loading && home, JSON.stringify(routes));
    assert.ok(home[1] - loading[1] >= 5000, JSON.stringify(routes));
    await page.getByTestId('welcome').waitFor();
    await pageReady(page);

    // The brand: window title, main colour, html lang of the system's fallback language.
    await assert.doesNotReject(async () => {
      for (let i = 0; i < 100; i++) {
        const title = await run.call('plugin:window|title');
        if (title.value === brandTitle) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('title not set');
    });
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.getByTestId('brand-title').textContent(), '万澜群控');

    // F5, Ctrl+R and Ctrl+P do nothing; only Ctrl+R still reaches the page's own listeners.
    await page.evaluate(() => {
      window.__keys = [];
      window.__stay = true;
      window.addEventListener('keydown', (e) => window.__keys.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.key}`));
    });
    for (const key of ['F5', 'Control+r', 'Control+p', 'Control+Shift+I', 'F12']) await page.keyboard.press(key);
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    const seen = (await page.evaluate(() => window.__keys)).filter((k) => !/Control|Shift/.test(k));
    assert.deepEqual(seen, ['Ctrl+r']);
    assert.equal(await page.evaluate(() => window.__stay), true);

    // A prompt sent through the program's event channel shows; text from outside stays text.
    assert.equal((await run.call('plugin:event|emit', { event: 'showPrompt', payload: 'hello' })).ok, true);
    await page.locator('.n-message', { hasText: 'hello' }).waitFor();
    const hostile = '<img src=x onerror="window.__xss=1">';
    await run.call('plugin:event|emit', { event: 'showPrompt', payload: { type: 'error', text: hostile } });
    await page.locator('.n-message', { hasText: hostile }).waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // A theme sets --main and --main-rgb.
    await page.evaluate(() => (window.storage.storage.show_setting = true));
    await page.getByTestId('theme-3').click();
    await page.waitForFunction(() => getComputedStyle(document.body).getPropertyValue('--main-rgb').trim() === '91,137,231');
    assert.equal((await page.evaluate(() => document.body.style.getPropertyValue('--main'))).trim(), '#5b89e7');

    // html lang follows the language.
    await page.getByTestId('language').click();
    await page.locator('.n-base-select-option', { hasText: 'English' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.getByTestId('welcome').locator('h1').textContent(), 'Welcome');
    await page.screenshot({ path: path.join((await mkdir(output, { recursive: true }), output), 'page_home.png') });

    // A reload at "/home" starts again: overlay (dark now), brand code, home screen.
    await page.evaluate(() => localStorage.setItem('dark', 'true'));
    await page.reload();
    await page.waitForFunction(() => window.__start.overlayGoneAt !== null, null, { timeout: 60000 });
    const again = await page.evaluate(() => ({ ...window.__start, path: location.pathname, code: window.brandCode }));
    assert.equal(again.firstFrameBackground, 'rgb(39, 40, 40)');
    assert.equal(again.path, '/home');
    assert.equal(again.code, 'QBRTN4K2PX');
    await page.getByTestId('home').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  } catch (error) {
    error.message += `\n--- page console ---\n${browser.messages.join('\n')}\n--- program ---\n${run.stderr()}`;
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
