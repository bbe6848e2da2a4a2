// The page's settings in the real program: the native configuration is written back once for a
// burst of changes, a movable dialog stays inside the window and keeps its size, and settings
// survive a restart of the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Counts the replacements of a file (the program writes config.toml to a new file and renames it).
function watchReplacements(file) {
  let last = null;
  let count = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      try {
        const ino = (await stat(file)).ino;
        if (last !== null && ino !== last) count += 1;
        last = ino;
      } catch {
        // not there yet
      }
      await sleep(5);
    }
  })();
  return {
    async stop() {
      running = false;
      await done;
      return count;
    },
  };
}

async function dialogBox(page) {
  return page.locator('.movable-dialog[data-position-key="globalSetting"]').boundingBox();
}

test('settings are written back once, dialogs stay inside, and everything survives a restart', async () => {
  const install = await Installation.create({ phones: 0 });
  let run = await install.start();
  const browser = await openBrowser();
  const config = path.join(install.dataDir, 'config.toml');
  try {
    let page = await browser.page(run.url);
    await pageReady(page);
    await page.waitForURL('**/home', { timeout: 60000 });

    // Five changes of the native configuration within 500 ms: config.toml is replaced once, with
    // the last state.
    await page.waitForFunction(() => window.storage.storage.nativeConfig.airplay !== undefined);
    await sleep(1000);
    const replacements = watchReplacements(config);
    await sleep(100);
    await page.evaluate(() => {
      const native = window.storage.storage.nativeConfig;
      for (let i = 1; i <= 5; i++) native.input.switch = i % 2 === 0;
    });
    await sleep(1500);
    assert.equal(await replacements.stop(), 1);
    assert.match(await readFile(config, 'utf8'), /switch = false/);

    // The settings dialog dragged past the right edge snaps back inside.
    await page.evaluate(() => (window.storage.storage.show_setting = true));
    const title = page.locator('.movable-dialog[data-position-key="globalSetting"] .movable-dialog__title');
    await title.waitFor();
    let box = await dialogBox(page);
    await page.mouse.move(box.x + 60, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 60 + 2000, box.y + 20, { steps: 5 });
    await page.mouse.up();
    box = await dialogBox(page);
    assert.ok(Math.abs(box.x + box.width - 1400) <= 1, JSON.stringify(box));

    // A smaller window: the dialog moves inside again.
    await page.setViewportSize({ width: 1200, height: 900 });
    await page.waitForFunction(() => {
      const r = document.querySelector('.movable-dialog[data-position-key="globalSetting"]').getBoundingClientRect();
      return r.right <= 1200.5;
    });

    // Its height, dragged at the bottom edge, is kept after a reload.
    box = await dialogBox(page);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 120, { steps: 5 });
    await page.mouse.up();
    const resized = await dialogBox(page);
    assert.ok(resized.height < box.height - 50, `${resized.height} after ${box.height}`);

    // A setting of the settings store and one of the page state.
    await page.evaluate(() => {
      window.storage.config.placement = 'left';
      window.storage.storage.mainFold = true;
    });
    await page.reload();
    await pageReady(page);
    await page.evaluate(() => (window.storage.storage.show_setting = true));
    await page.locator('.movable-dialog[data-position-key="globalSetting"]').waitFor();
    assert.equal(Math.round((await dialogBox(page)).height), Math.round(resized.height));

    // The program starts again (same page address, new token): the settings are still there.
    await run.stop();
    run = await install.start();
    page = await browser.page(run.url);
    await pageReady(page);
    await page.waitForURL('**/home', { timeout: 60000 });
    assert.equal(await page.evaluate(() => window.storage.config.placement), 'left');
    assert.equal(await page.evaluate(() => window.storage.storage.mainFold), true);
    assert.equal(await page.evaluate(() => window.storage.storage.nativeConfig.input.switch), false);
    await page.locator('.home.is-left').waitFor();
  } catch (error) {
    error.message += `\n--- page console ---\n${browser.messages.join('\n')}\n--- program ---\n${run.stderr()}`;
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
