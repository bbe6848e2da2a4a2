// What the wall draws over and beside its cells in the real program (browser face, phone-sim as the
// device helper, headless Chromium): the zoom button of a hovered cell opens the phone large, the
// badge of selected phones follows the pointer, a right click's menu opens the phone large at its
// cell, the big screen turns a quarter about its place, and an automatic swipe shows its hand.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { addPhones, cellOf, eventually } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';

const SPECS = [
  ['00008101-000A1B2C3D4E7A01', 'iPhone14,2'],
  ['00008101-000A1B2C3D4E7A02', 'iPhone14,2'],
];
const [A, B] = SPECS.map(([udid]) => udid);

let install, run, browser, page;

before(async () => {
  install = await Installation.create({ phones: 0 });
  run = await install.start();
  browser = await openBrowser();
  page = await browser.page(run.url);
  await pageReady(page);
  await addPhones(install, page, SPECS);
  for (const udid of [A, B]) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
});

after(async () => {
  await browser?.close();
  await run?.stop();
  await install?.remove();
});

const bigSerial = () => page.locator('.big-screen').getAttribute('data-serial');
const selected = () =>
  page.evaluate(() => Object.keys(window.storage.devicesStore.selectDevices).filter((k) => window.storage.devicesStore.selectDevices[k]).sort());
async function closeBig() {
  if (await page.locator('.big-screen').count()) await page.locator('.big-close').click();
  await page.locator('.big-screen').waitFor({ state: 'detached', timeout: 5000 });
}

test('zoom button, selected-phones badge, the menu opening a phone large, the big screen turning', async () => {
  // Hovering a cell shows its buttons; a click on zoom opens the phone large and selects it.
  await cellOf(page, A).hover();
  await cellOf(page, A).locator('.cell-zoom').click();
  await page.locator('.big-screen').waitFor({ timeout: 5000 });
  assert.equal(await bigSerial(), A);
  await cellOf(page, A).getByText('操控中').waitFor({ timeout: 5000 });
  assert.deepEqual(await selected(), [A]);
  await closeBig();

  // Two phones selected: the badge rides 20 px below the pointer with the count; one: no badge.
  await page.evaluate(() => window.storage.devicesStore.clearSelect());
  await cellOf(page, A).click();
  await cellOf(page, B).click();
  assert.deepEqual(await selected(), [A, B].sort());
  await page.mouse.move(300, 200);
  const badge = page.locator('canvas.follow-badge-layer');
  await eventually('badge', async () => (await badge.getAttribute('data-count')) === '2');
  const box = await badge.boundingBox();
  assert.deepEqual([box.x, box.y, box.width, box.height], [300, 220, 56, 24]);
  await cellOf(page, B).click();
  await page.mouse.move(310, 210);
  await eventually('badge hidden', async () => (await badge.getAttribute('data-count')) === '');

  // The menu of a right-clicked cell opens that phone large at its cell.
  await openMenu(page, B);
  await menu(page).locator('.menu-item[data-key="openScreen"]').click();
  await page.locator('.big-screen').waitFor({ timeout: 5000 });
  assert.equal(await bigSerial(), B);
  assert.deepEqual(await page.evaluate(() => window.storage.storage.deviceCurrentPos), ['', B]);

  // A quarter turn: the frame turns and the box's left edge moves by the picture's height less its
  // width (kept 8 px inside the window).
  const before = await page.locator('.big-screen').boundingBox();
  const turn = () => page.evaluate(() => window.storage.storage.screenRotate);
  const turnBefore = await turn();
  const rotate = page.locator('.big-menu .menu-item[data-key="rotate"]');
  if (!(await rotate.isVisible())) await page.locator('.big-menu .menu-item[data-key="hideFun"]').hover();
  await rotate.click();
  await eventually('turned frame', async () => {
    const frame = await page.locator('.big-frame').boundingBox();
    return frame.width > frame.height;
  });
  const afterTurn = await page.locator('.big-screen').boundingBox();
  assert.equal(Math.round(afterTurn.x), Math.max(8, Math.round(before.x) - (920 - 426)));
  assert.equal((await turn()) - turnBefore, 90);
  await closeBig();
});

test('an automatic swipe shows a hand turned its way on its phone, gone when the phone leaves the task', async () => {
  await page.evaluate((serial) => window.storage.autoTouchStore.add({ action: 'left', time: [600000, 600000], count: 0, serials: [serial] }), A);
  const hand = cellOf(page, A).locator('.swipe-hand');
  await hand.waitFor({ timeout: 5000 });
  assert.equal(await hand.evaluate((e) => e.style.transform), 'rotate(270deg) scaleX(-1)');
  assert.equal(await cellOf(page, B).locator('.swipe-hand').count(), 0);
  await page.evaluate((serial) => window.storage.autoTouchStore.removeSerials([serial]), A);
  await hand.waitFor({ state: 'detached', timeout: 5000 });
});
