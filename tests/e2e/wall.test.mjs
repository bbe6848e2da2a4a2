// The wall in the real program (browser face, phone-sim as the device helper) in headless
// Chromium: phones of two sizes live on the wall with advancing pictures, the big screen opened by
// a double click while the cell shows "操控中", Ctrl+ArrowRight past an unplugged phone, a phone
// turned landscape in phone-sim, and unplugging the big screen's phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { addPhones, cellOf, eventually, programLog } from './wall.mjs';

test('phones live on the wall; big screen, neighbours, landscape and unplugging', async () => {
  const install = await Installation.create({ phones: 0 });
  const run = await install.start();
  const browser = await openBrowser();
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    // One after another, so that they are numbered (and walked by Ctrl+arrow keys) in this order.
    const phones = await addPhones(install, page, [
      ['00008101-000A1B2C3D4E5F01', 'iPhone14,2'],
      ['00008101-000A1B2C3D4E5F02', 'iPhone8,1'],
      ['00008101-000A1B2C3D4E5F03', 'iPhone14,2'],
    ]);

    // Every phone's cell shows a picture that advances; phone-sim counts a stream client each.
    for (const udid of phones) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    const natural = (udid) =>
      page.evaluate((s) => {
        const img = document.querySelector(`.areaSelectItem[data-only-serial="${s}"] img.screen-img`);
        return img && img.complete ? [img.naturalWidth, img.naturalHeight] : null;
      }, udid);
    const wide = await eventually('pictures of both sizes', async () => {
      const a = await natural(phones[0]);
      const b = await natural(phones[1]);
      return a && b && a[0] > 0 && b[0] > 0 && a[0] / a[1] !== b[0] / b[1] ? [a, b] : null;
    });
    assert.ok(wide[0][1] > wide[0][0], 'portrait pictures');
    for (const udid of phones)
      await eventually(`stream client of ${udid}`, async () => (await install.sim({ cmd: 'phone', udid })).phone.stream_clients >= 1);
    const frames = async () => (await install.sim({ cmd: 'phone', udid: phones[0] })).phone.frames_encoded;
    const before = await frames();
    await eventually('pictures advance', async () => (await frames()) > before + 3);

    // A double click opens the big screen at its size; the cell shows "操控中".
    await cellOf(page, phones[0]).dblclick();
    const big = page.locator(`.big-screen[data-serial="${phones[0]}"]`);
    await big.waitFor({ timeout: 10000 });
    await cellOf(page, phones[0]).getByText('操控中').waitFor({ timeout: 5000 });
    const bigImg = await big.locator('img.screen-img').evaluate((img) => [img.clientWidth, img.clientHeight]);
    assert.equal(bigImg[1], 920, `big view ${bigImg}`); // screen.size 9 → 920 px high
    assert.equal(await page.evaluate(() => [...window.storage.storage.deviceCurrentPos ?? []].length), 2);

    // Ctrl+ArrowRight from the first phone skips the unplugged second one.
    await install.sim({ cmd: 'remove_phone', udid: phones[1] });
    await eventually('second phone gone', async () => (await cellOf(page, phones[1]).count()) === 0 || (await cellOf(page, phones[1]).getByText('该手机已与系统断开，请检查').count()) > 0);
    const wallState = () =>
      page.evaluate(() => ({
        current: window.storage.devicesStore.current?.serial ?? null,
        place: window.storage.storage.deviceCurrentPos,
        list: window.storage.devicesStore.renderList.map((p) => [p.serial, p.status, Boolean(p.hide), Boolean(p.close)]),
      }));
    await eventually('third phone drivable', async () => {
      const s = await wallState();
      return s.list.some(([serial, status, hide, close]) => serial === phones[2] && status === 'online' && !hide && !close) && s;
    });
    await page.keyboard.down('Control');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.up('Control');
    await page
      .locator(`.big-screen[data-serial="${phones[2]}"]`)
      .waitFor({ timeout: 5000 })
      .catch(async (e) => assert.fail(`${e.message}\n${JSON.stringify(await wallState())}`));

    // The third phone turned landscape: its cell turns within about a second, and the program
    // hears one switch_direction "horizontal".
    await install.sim({ cmd: 'set_phone', udid: phones[2], landscape: true });
    await eventually(
      'cell turned',
      () => page.evaluate((s) => {
        const view = document.querySelector(`.areaSelectItem[data-only-serial="${s}"] .screen-view, .big-screen[data-serial="${s}"] .screen-view`);
        return view && view.clientWidth > view.clientHeight;
      }, phones[2]),
      10000,
    );
    await eventually('switch_direction logged', async () => /收到方向改变通知:horizontal/.test(await programLog(install)), 10000);
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal((await programLog(install)).match(new RegExp(`设备${phones[2]}, 收到方向改变通知:horizontal`, 'g'))?.length, 1, 'one switch_direction');

    // Unplugging the big screen's phone closes the big screen.
    await install.sim({ cmd: 'remove_phone', udid: phones[2] });
    await eventually('big screen closed', async () => (await page.locator('.big-screen').count()) === 0);
    assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
