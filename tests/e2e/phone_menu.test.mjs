// The phone menu in the real program (browser face, phone-sim as the device helper) in headless
// Chromium: the right-click menu's items and their order, an order changed by dragging that
// survives a reload, a phone unplugged while its menu is open, locking through the menu (the
// menu opened again offers unlocking), and screenshots of three phones to the PC. The menu's
// popovers lie on top of everything (the point at an item's centre is that item), end at the
// window's bottom without scrolling the page, and the app list never widens the menu. Once the
// pointer is on the menu, the menu holds still when the phone's apps arrive and it grows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { cellOf, eventually } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';

// The phone's apps are listed one by one, each growing the menu, which is then placed again; the
// menu has its final size and place once the last of phone-sim's apps is listed.
const appsListed = (page) => menu(page).locator('.app-item[data-bundle="com.example.notes"]').waitFor({ timeout: 30000 });

const shownKeys = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.right-click-menu .menu-items > .menu-item, .right-click-menu .menu-items > * > .menu-item')].map((e) => e.dataset.key));

// Resolves once the page has drawn two more frames: a size change seen by a resize observer has
// been acted on and laid out.
const nextFrames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

// Whether the point at the centre of the element is the element (or inside it): nothing covers it
// and a click there reaches it. Otherwise it names what lies there.
async function assertOnTop(locator, what) {
  const hit = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return at && el.contains(at) ? true : `${at?.tagName}.${at?.className} at ${JSON.stringify(r)}`;
  });
  assert.equal(hit, true, `${what} lies on top`);
}

// Where a popover ends and whether the page has moved or could be scrolled.
const popoverFit = (page, selector) =>
  page.evaluate((selector) => {
    const body = document.querySelector(selector).closest('.n-popover').getBoundingClientRect();
    const root = document.scrollingElement;
    return { bottom: body.bottom, height: innerHeight, scrollTop: root.scrollTop, overflow: root.scrollHeight - root.clientHeight };
  }, selector);

// Width and height of a PNG file (its IHDR chunk).
async function pngSize(file) {
  const bytes = await readFile(file);
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG', `${file} is a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

const RIGHT_CLICK_KEYS = [
  'openScreen', 'changeSort', 'changeName', 'iphoneLockScreen', 'moveTag', 'pasteText', 'installIPA', 'batchInput',
  'batchFile', 'pushFile', 'exportClipboard', 'autoTouch', 'actionRecord', 'actionExecute', 'deviceTaskList',
  'quickReply', 'mockUpTouch', 'mockDownTouch', 'mockLeftTouch', 'mockRightTouch', 'hideFun',
];

test('phone menu: items, stored order, unplugged phone, lock, screenshots to the PC', async () => {
  const install = await Installation.create({ phones: 0 });
  const run = await install.start();
  const browser = await openBrowser();
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    const phones = [];
    for (const udid of ['00008101-000A1B2C3D4E6A01', '00008101-000A1B2C3D4E6A02', '00008101-000A1B2C3D4E6A03']) {
      await install.sim({ cmd: 'add_phone', udid, name: udid.slice(-2), product_type: 'iPhone14,2' });
      phones.push(udid);
      await cellOf(page, udid).waitFor({ timeout: 90000 });
    }
    for (const udid of phones) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });

    // The right-click menu of an online phone on first opening: 21 items in their built order.
    await openMenu(page, phones[0]);
    assert.deepEqual(await shownKeys(page), RIGHT_CLICK_KEYS);
    assert.equal(await menu(page).locator('.menu-item[data-key="changeSort"]').textContent(), '修改编号');

    // Search: "sj" finds "重启手机", a hidden item, through its pinyin.
    await menu(page).locator('.menu-search').fill('sj');
    assert.ok((await shownKeys(page)).includes('restart'));
    await menu(page).locator('.menu-search').fill('');

    // Dragging "快捷短语" to the top and "修改编号" into the hidden column (refused), once the menu
    // has its final size; the "⋯" sits at its right edge.
    await appsListed(page);
    await menu(page).locator('[data-more]').hover();
    const sortItem = (key) => page.locator(`.menu-sort-item[data-key="${key}"]`);
    await sortItem('quickReply').waitFor({ timeout: 5000 });
    await assertOnTop(sortItem('quickReply'), 'the sorting popover');
    await sortItem('quickReply').dragTo(sortItem('openScreen'));
    await sortItem('changeSort').dragTo(page.locator('.menu-sort-column[data-column="hide"] h4'));
    const reordered = ['quickReply', ...RIGHT_CLICK_KEYS.filter((k) => k !== 'quickReply')];
    await eventually('dragged order', async () => JSON.stringify(await shownKeys(page)) === JSON.stringify(reordered));

    // The order survives a reload.
    await page.reload();
    await pageReady(page);
    for (const udid of phones) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    await openMenu(page, phones[0]);
    assert.deepEqual(await shownKeys(page), reordered);

    // Lock through the menu: every selected phone locks; opened again the item reads "一键解锁".
    await openMenu(page, phones[1], ['Control']);
    const lockItem = menu(page).locator('.menu-item[data-key="iphoneLockScreen"]');
    assert.equal((await lockItem.textContent()).trim(), '一键锁屏');
    await lockItem.click();
    await menu(page).waitFor({ state: 'detached', timeout: 5000 });
    for (const udid of phones.slice(0, 2))
      await eventually(`${udid} locked`, async () => (await install.sim({ cmd: 'phone', udid })).phone.locked);
    assert.equal((await install.sim({ cmd: 'phone', udid: phones[2] })).phone.locked, false);
    await openMenu(page, phones[1]);
    await eventually('unlock offered', async () => (await lockItem.textContent()).trim() === '一键解锁');

    // The app list takes the menu's width: switched off (through the section's popover) and on
    // again, the menu keeps its width ("WebDriverAgentRunner-Runner" is cut) and its place.
    const menuWidth = () => menu(page).evaluate((e) => e.getBoundingClientRect().width);
    const listSwitch = async () => {
      const toggle = page.locator('.app-switch .n-switch');
      await menu(page).locator('[data-app-more]').hover();
      await toggle.waitFor({ timeout: 5000 });
      await assertOnTop(toggle, 'the app section popover');
      await toggle.click();
      await page.mouse.move(0, 0);
      await toggle.waitFor({ state: 'detached', timeout: 5000 });
    };
    const menuLeft = () => menu(page).evaluate((e) => e.getBoundingClientRect().left);
    await appsListed(page);
    const left = await menuLeft();
    await listSwitch();
    await menu(page).locator('.app-list').waitFor({ state: 'detached', timeout: 5000 });
    const withoutList = await menuWidth();
    await listSwitch();
    await appsListed(page);
    assert.equal(await menuWidth(), withoutList, 'the app list leaves the menu width unchanged');
    // Placed again for its new height, the menu stays at the press that opened it.
    assert.equal(await menuLeft(), left, 'the menu stays where it opened');

    // The app section lists the phone's apps, "设置" first; a click launches the app on the
    // selected phones; uninstalling removes it from them and from the list.
    const appItems = () => page.evaluate(() => [...document.querySelectorAll('.right-click-menu .app-item')].map((e) => e.dataset.bundle));
    const notes = menu(page).locator('.app-item[data-bundle="com.example.notes"]');
    await notes.waitFor({ timeout: 30000 });
    assert.equal((await appItems())[0], 'com.apple.Preferences');
    assert.equal((await menu(page).locator('.app-item').first().textContent()).trim().endsWith('设置'), true);
    const app = async (udid) => (await install.sim({ cmd: 'phone', udid })).phone.apps.find((a) => a.bundle_id === 'com.example.notes');
    await notes.click();
    for (const udid of phones.slice(0, 2)) await eventually(`notes running on ${udid}`, async () => (await app(udid))?.running);
    await notes.hover();
    const uninstallAction = page.locator('[data-actions="com.example.notes"] [data-action="uninstall"]');
    await uninstallAction.waitFor({ timeout: 5000 });
    await assertOnTop(uninstallAction, 'the app actions');
    await uninstallAction.click();
    await page.getByText('确定卸载 Notes Demo 应用吗？').waitFor({ timeout: 5000 });
    await page.getByRole('button', { name: '卸载' }).click();
    for (const udid of phones.slice(0, 2)) await eventually(`notes gone from ${udid}`, async () => !(await app(udid)));
    assert.ok(await app(phones[2]), 'an unselected phone keeps the app');
    await eventually('notes left the list', async () => !(await appItems()).includes('com.example.notes'));

    // "截图到电脑" (a hidden item) on three selected phones: three PNG files of the phones' sizes.
    // The phone's apps are held back by the helper so that they arrive while the pointer rests on
    // "隐藏功能" (this menu, near the window's bottom, grows past it): the menu keeps its place
    // under the pointer, and the hidden list stays open.
    await install.sim({ cmd: 'line_fault', command: 'APP, LIST', kind: 'delay', ms: 1500, times: 1 });
    await openMenu(page, phones[2], ['Control']);
    const hideFun = menu(page).locator('.menu-item[data-key="hideFun"]');
    await hideFun.hover();
    const shotItem = page.locator('.menu-hidden-list .menu-item[data-key="screenShot"]');
    await shotItem.waitFor({ timeout: 5000 });
    const under = await hideFun.boundingBox();
    await appsListed(page);
    await nextFrames(page);
    assert.deepEqual(await hideFun.boundingBox(), under, 'the menu holds still under the pointer');
    await assertOnTop(shotItem, 'the hidden items');
    await shotItem.click();
    await page.getByText('截图并保存成功').waitFor({ timeout: 10000 });
    const folder = (await run.call('plugin:path|resolve_directory', { directory: 'Cache', path: 'Screenshot/temp/screenshot' })).value;
    const files = await eventually('three screenshots', async () => {
      const names = (await readdir(folder).catch(() => [])).filter((n) => n.endsWith('.png'));
      return names.length === 3 ? names : null;
    });
    // The phones' sizes in pixels, as the program knows them (get_size "WxH"), by number.
    const sorts = await page.evaluate(() => Object.fromEntries(window.storage.devicesStore.deviceList.map((p) => [String(p.sort), p.serial])));
    const sizes = {};
    for (const [sort, serial] of Object.entries(sorts)) sizes[sort] = String((await run.call('get_size', { serial })).value).split('x').map(Number);
    const times = new Set();
    for (const name of files) {
      const match = /^(\d+)_(\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2})_(\d{4})\.png$/.exec(name);
      assert.ok(match, `name ${name}`);
      times.add(match[2]);
      assert.deepEqual(await pngSize(path.join(folder, name)), sizes[match[1]], `size of ${name}`);
    }
    assert.equal(times.size, 1, 'one batch, one time part');

    // In a low window the menu fills its height; its popovers stay inside the window and scroll
    // inside: reaching their last entry never scrolls the page. (Phone 3 still has the notes app.)
    await page.keyboard.press('Escape');
    await menu(page).waitFor({ state: 'detached', timeout: 5000 });
    await page.setViewportSize({ width: 1400, height: 480 });
    const low = await cellOf(page, phones[2]).boundingBox();
    await page.mouse.click(low.x + low.width / 2, Math.min(low.y + low.height, 480) - 10, { button: 'right' });
    await appsListed(page);
    for (const [anchor, inside, last] of [
      ['[data-more]', '.menu-sort', '.menu-reset'],
      ['.menu-item[data-key="hideFun"]', '.menu-hidden-list', '.menu-item:last-child'],
    ]) {
      await page.mouse.move(0, 0);
      await menu(page).locator(anchor).hover();
      await page.locator(`${inside} ${last}`).hover();
      const fit = await popoverFit(page, inside);
      assert.ok(fit.bottom <= fit.height, `${inside} ends inside the window: ${JSON.stringify(fit)}`);
      assert.equal(fit.scrollTop, 0, `${inside}: the page did not scroll`);
      assert.ok(fit.overflow <= 0, `${inside}: the page cannot scroll: ${JSON.stringify(fit)}`);
      await assertOnTop(page.locator(`${inside} ${last}`), `${inside}: its last entry`);
    }
    await page.setViewportSize({ width: 1400, height: 900 });

    // A phone unplugged while its menu is open: online items disabled, "删除设备" offered.
    await openMenu(page, phones[2]);
    assert.ok(!(await shownKeys(page)).includes('removeDevice'));
    await install.sim({ cmd: 'remove_phone', udid: phones[2] });
    await eventually('删除设备 offered', async () => (await shownKeys(page)).includes('removeDevice'), 60000);
    for (const key of ['openScreen', 'installIPA', 'pushFile', 'mockUpTouch'])
      assert.equal(await menu(page).locator(`.menu-item[data-key="${key}"]`).getAttribute('aria-disabled'), 'true', key);
    assert.equal(await menu(page).locator('.menu-item[data-key="quickReply"]').getAttribute('aria-disabled'), 'false');
  } catch (error) {
    console.error(browser.messages.slice(-40).join('\n'));
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
