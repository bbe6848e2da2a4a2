// The other products' paths in the real program (browser face, phone-sim): script tasks over the
// Open API fail on the commands this program does not have (".js" is refused as not ready, a
// ".bat" task goes after its failed steps), and the phone menu shows none of the gated entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Installation, freePort } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { addPhones, eventually } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';
import { openScript } from './open_api_script.mjs';

const A = '00008101-000A1B2C3D4E5F71';
const GATED_KEYS = ['adbCommand', 'toAccessible', 'toRoot', 'autojs', 'shareDevice', 'manageShare', 'replacePhone', 'transferPhone', 'collectionPosition', 'autoMirror'];

test('script tasks over the Open API, and no gated menu entry', { timeout: 600000 }, async () => {
  const port = await freePort();
  const install = await Installation.create({ env: { VANTREL_OPEN_API_PORT: String(port) } });
  const scripts = path.join(install.folder, 'script');
  await mkdir(scripts, { recursive: true });
  for (const name of ['run.js', 'clean.bat', 'notes.txt']) await writeFile(path.join(scripts, name), 'echo\n');
  const run = await install.start();
  const browser = await openBrowser();
  let script;
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    await addPhones(install, page, [[A, 'iPhone14,2']]);
    await eventually('the page bridge', async () => {
      script ??= await openScript(port).catch(() => undefined);
      if (!script) return false;
      const reply = await script.ask({ action: 'list', devices: 'all' });
      return Array.isArray(reply.data) && reply.data.length === 1;
    }, 60000);

    const list = await script.ask({ action: 'autojstasks', devices: 'all' });
    assert.ok(Array.isArray(list.data), JSON.stringify(list));
    assert.deepEqual(
      list.data.map((e) => [e.label, e.value]),
      [
        ['clean.bat', path.join(scripts, 'clean.bat')],
        ['run.js', path.join(scripts, 'run.js')],
      ],
      JSON.stringify(list),
    );

    const js = await script.ask({ action: 'autojscreate', devices: A, data: [{ path: path.join(scripts, 'run.js'), count: 1 }] });
    assert.equal(js.code, 500, JSON.stringify(js));
    assert.equal(js.message, '正在安装app，请稍后');

    const bat = await script.ask({ action: 'autojscreate', devices: A, data: [{ path: path.join(scripts, 'clean.bat'), count: 3 }] });
    assert.equal(bat.code, 10000, JSON.stringify(bat));
    // Its step fails on the missing command and the scheduler drops the task.
    await eventually('the task gone', () => page.evaluate(() => window.DeviceTask.states.length === 0), 20000);
    assert.ok(browser.messages.some((m) => m.includes('Command exec_command not found')), browser.messages.join('\n'));

    // A removal is answered by the server at once; the page's refusal of an unknown id is logged.
    await script.ask({ action: 'autojsremove', devices: A, data: { name: '4711' } });
    await eventually('the refusal', () => browser.messages.some((m) => m.includes('删除失败，未找到任务: 4711')), 20000);

    // The phone menu: none of the other products' entries, and no view-kind selector.
    await openMenu(page, A);
    const keys = await menu(page).locator('[data-key]').evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));
    assert.ok(keys.length > 3, JSON.stringify(keys));
    assert.deepEqual(keys.filter((k) => GATED_KEYS.includes(k)), []);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.storage.storage.tagType), 'local');
    assert.equal(await page.getByText('云真机', { exact: true }).count(), 0);
  } finally {
    script?.close();
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
