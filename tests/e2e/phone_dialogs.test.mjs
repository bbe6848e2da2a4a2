// The phone dialogs in the real program (browser face, phone-sim as the device helper, the shell's
// file dialogs answered in advance, the desktop's folder opener replaced by a recorder through the
// installation's own XDG folders): file distribution, pasteboard export, text distribution into
// pasteboards, the device list switching a phone off the wall, reboot off and back on the wall,
// the screenshot message's "打开目录", the stream sliders' wheel, and the page's fixed-path workers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { cellOf, eventually, simPhone } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';

const UDIDS = ['00008101-000A1B2C3D4E7B01', '00008101-000A1B2C3D4E7B02', '00008101-000A1B2C3D4E7B03'];

// A desktop entry that records what it is asked to open, made the default for folders.
async function recordingOpener(install) {
  const log = path.join(install.root, 'opened.txt');
  const script = path.join(install.root, 'record-open.sh');
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  await chmod(script, 0o755);
  const apps = path.join(install.env.XDG_DATA_HOME, 'applications');
  await mkdir(apps, { recursive: true });
  await writeFile(
    path.join(apps, 'vt-record-open.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %f\nMimeType=inode/directory;\nNoDisplay=true\n`,
  );
  await mkdir(install.env.XDG_CONFIG_HOME, { recursive: true });
  await writeFile(path.join(install.env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\ninode/directory=vt-record-open.desktop\n');
  return async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean);
}

test('distribution, pasteboards, text distribution, device list, reboot and the screenshot folder', async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vantrel-dialogs-'));
  const five = [];
  for (const name of ['1.png', '2.jpg', '3.mov', '4.png', '5.png']) {
    const file = path.join(dir, name);
    await writeFile(file, Buffer.alloc(32, five.length + 1));
    five.push(file);
  }
  const install = await Installation.create({ phones: 0, env: { VANTREL_DIALOG_ANSWERS: JSON.stringify([five]) } });
  const opened = await recordingOpener(install);
  const run = await install.start();
  const browser = await openBrowser();
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    // The stream sliders: the wheel over a slider's row moves its value one step.
    const sizeRow = page.locator('[data-testid="stream-regulator"] [data-key="monitor.size"]');
    await sizeRow.scrollIntoViewIfNeeded({ timeout: 10000 });
    const smallSize = () => page.evaluate(() => window.storage.config?.monitor.size);
    await eventually('settings published', async () => (await smallSize()) !== undefined, 5000);
    const size0 = await smallSize();
    await sizeRow.hover();
    await page.mouse.wheel(0, -100);
    await eventually('wheel up', async () => (await smallSize()) === size0 + 1, 5000);
    await page.mouse.wheel(0, 100);
    await page.mouse.wheel(0, 100);
    await eventually('wheel down twice', async () => (await smallSize()) === size0 - 1, 5000);
    for (const udid of UDIDS) {
      await install.sim({ cmd: 'add_phone', udid, name: udid.slice(-2), product_type: 'iPhone14,2' });
      await cellOf(page, udid).waitFor({ timeout: 90000 });
    }
    for (const udid of UDIDS) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    const [p1, p2, p3] = UDIDS;

    // The fixed-path scripts: the MD5 worker answers a file's digest; the worklet is served.
    const workers = await page.evaluate(async () => {
      const worker = new Worker('/js/md5.worker.js', { type: 'module' });
      const file = new File([new TextEncoder().encode('The quick brown fox jumps over the lazy dog')], 'fox.txt');
      const reply = await new Promise((resolve) => {
        worker.onmessage = (e) => resolve(e.data);
        worker.postMessage({ id: 'x1', file });
      });
      worker.terminate();
      const paint = await fetch('/js/paint.js');
      const decode = await fetch('/worker/locaImgDecodeWorker.js');
      return { reply, paint: paint.ok && (await paint.text()).includes('smooth-corners'), decode: decode.ok };
    });
    assert.deepEqual(workers, { reply: { id: 'x1', md5Value: '9e107d9d372bb6826bd81d3542a419d6' }, paint: true, decode: true });

    // Distribution: five files, two per phone, two selected phones: four sent, file 5 stays.
    await openMenu(page, p1, ['Control']);
    await openMenu(page, p2, ['Control']);
    await menu(page).locator('.menu-item[data-key="batchFile"]').click();
    const batch = page.locator('[data-testid="batch-file"]');
    await batch.waitFor({ timeout: 10000 });
    await eventually('five files listed', async () => (await batch.locator('[data-testid="batch-file-entry"]').count()) === 5, 10000);
    await page.getByText('文件分发（当前已选中手机2台）').waitFor({ timeout: 5000 });
    await batch.locator('[data-testid="batch-file-per-phone"]').fill('2');
    await batch.locator('[data-testid="batch-file-per-phone"]').dispatchEvent('change');
    assert.equal((await batch.locator('[data-testid="batch-file-planned"]').textContent()).trim(), '分发后（共4条）');
    await batch.locator('[data-testid="batch-file-send"]').click();
    await eventually('four files answered', async () => (await batch.locator('[data-state="done"]').count()) === 4, 60000);
    await eventually('albums filled', async () => (await simPhone(install, p1)).album.length === 2 && (await simPhone(install, p2)).album.length === 2, 30000);
    assert.deepEqual((await simPhone(install, p1)).album.map((a) => a.kind), ['photo', 'photo']);
    assert.deepEqual((await simPhone(install, p2)).album.map((a) => a.kind).sort(), ['photo', 'video']);
    assert.deepEqual((await simPhone(install, p3)).album, []);
    await page.evaluate(() => (window.storage.storage.showBatchFile = false));

    // Pasteboard export of three phones: each phone's text under its number and name.
    await install.sim({ cmd: 'set_phone', udid: p1, pasteboard: 'first board' });
    await install.sim({ cmd: 'set_phone', udid: p2, pasteboard: '' });
    await install.sim({ cmd: 'set_phone', udid: p3, pasteboard: '第三' });
    await openMenu(page, p3, ['Control']);
    await menu(page).locator('.menu-item[data-key="exportClipboard"]').click();
    const board = page.locator('[data-testid="clipboard-export"]');
    await board.waitFor({ timeout: 15000 });
    await page.getByText('导出粘贴板 （当前已导出手机 3 台）').waitFor({ timeout: 5000 });
    const rows = await board.locator('[data-testid="clipboard-row"]').evaluateAll((els) => els.map((e) => [e.dataset.serial, e.querySelector('[data-row-text]').textContent]));
    assert.deepEqual(new Map(rows), new Map([[p1, 'first board'], [p2, ''], [p3, '第三']]));
    await page.evaluate(() => (window.storage.storage.showClipboard = false));

    // Text distribution: three lines over three phones; "复制" of column 2 writes b to phone 1 and
    // e to phone 3 and leaves phone 2 alone.
    await openMenu(page, p3);
    await menu(page).locator('.menu-item[data-key="batchInput"]').click();
    const input = page.locator('[data-testid="batch-input"]');
    await input.waitFor({ timeout: 10000 });
    await input.locator('[data-testid="batch-input-separator"]').fill('----');
    await input.locator('[data-testid="batch-input-content"]').fill('a----b\nc\nd----e----f');
    assert.equal(await input.locator('[data-testid="batch-input-column"]').count(), 3);
    await input.locator('[data-testid="batch-input-column"]').nth(1).locator('[data-testid="batch-input-copy"]').click();
    await page.getByText('已向 2 台手机已将内容分别发送到 2 台手机粘贴板').waitFor({ timeout: 5000 });
    await eventually('pasteboards written', async () => (await simPhone(install, p1)).pasteboard === 'b' && (await simPhone(install, p3)).pasteboard === 'e', 15000);
    assert.equal((await simPhone(install, p2)).pasteboard, '');
    await page.evaluate(() => (window.storage.storage.showBatchInput = false));

    // "截图到电脑", then "打开目录" in its message opens the screenshot folder with the desktop.
    await openMenu(page, p1);
    await menu(page).locator('.menu-item[data-key="hideFun"]').hover();
    await page.locator('.menu-hidden-list .menu-item[data-key="screenShot"]').click();
    await page.locator('.shot-open-folder').click({ timeout: 10000 });
    const folder = (await run.call('plugin:path|resolve_directory', { directory: 'Cache', path: 'Screenshot/temp/screenshot' })).value;
    assert.deepEqual(await eventually('folder opened', async () => (await opened()).length && (await opened()), 15000), [folder]);

    // The device list shows phone-sim's phones; switching one off takes it off the wall.
    await page.keyboard.press('Escape');
    await page.evaluate(() => (window.storage.storage.showSystemDiagnose = true));
    const list = page.locator('[data-testid="device-list"]');
    await list.waitFor({ timeout: 10000 });
    await eventually('three rows', async () => (await list.locator('[data-testid="device-list-row"]').count()) === 3, 15000);
    const row = list.locator(`[data-testid="device-list-row"][data-serial="${p2}"]`);
    assert.equal(await row.locator('[data-col="state"]').textContent(), '正常');
    assert.equal(await row.locator('[data-col="shown"]').textContent(), '已投屏');
    await row.locator('[data-testid="device-list-switch"]').click();
    await cellOf(page, p2).waitFor({ state: 'detached', timeout: 10000 });
    assert.equal(await row.locator('[data-col="shown"]').textContent(), '未投屏');
    await row.locator('[data-testid="device-list-switch"]').click();
    await cellOf(page, p2).waitFor({ timeout: 30000 });
    await page.evaluate(() => (window.storage.storage.showSystemDiagnose = false));

    // Reboot: the phone leaves the wall and comes back once phone-sim has started it again.
    await page.evaluate(() => window.storage.devicesStore.clearSelect());
    await openMenu(page, p1);
    await menu(page).locator('.menu-item[data-key="hideFun"]').hover();
    await page.locator('.menu-hidden-list .menu-item[data-key="restart"]').click();
    await page.locator('.n-popconfirm__action button').last().click();
    // Off the wall: the live screen goes (the wall keeps an offline cell while it shows offline phones).
    const live = async () => {
      const cell = cellOf(page, p1);
      if (!(await cell.count())) return false;
      return !(await cell.getAttribute('class')).split(' ').includes('offline');
    };
    await eventually('rebooting phone off the wall', async () => !(await live()), 15000);
    await eventually('rebooted phone back on the wall', live, 90000);
    await cellOf(page, p1).locator('img.screen-img').waitFor({ timeout: 90000 });
    assert.equal((await simPhone(install, p1)).rebooting, false);
  } catch (error) {
    console.error(browser.messages.slice(-40).join('\n'));
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
    await rm(dir, { recursive: true, force: true });
  }
});
