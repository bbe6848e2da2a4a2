// Driving phones from the wall in the real program (browser face, phone-sim as the device helper,
// headless Chromium), checked by what phone-sim records: taps at each phone's own scaled point,
// home, Enter, staggered gestures; the stream settings the wall and the big screen give phones;
// selection by click, Shift range, rectangle and Ctrl+A.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { addPhones, cellOf, eventually, programLog, simPhone } from './wall.mjs';

const POINTS = { 'iPhone14,2': [390, 844], 'iPhone8,1': [375, 667] };
const SPECS = [
  ['00008101-000A1B2C3D4E5F11', 'iPhone14,2'],
  ['00008101-000A1B2C3D4E5F12', 'iPhone8,1'],
  ['00008101-000A1B2C3D4E5F13', 'iPhone14,2'],
];
const [A, B, C] = SPECS.map(([udid]) => udid);
const pointsOf = Object.fromEntries(SPECS.map(([udid, type]) => [udid, POINTS[type]]));

let install, run, browser, page;

before(async () => {
  // Commands log each call at debug level: a lost key then shows whether the program was asked.
  install = await Installation.create({ phones: 0, env: { VANTREL_LOG: 'info,vantrel_iphone_lib::apple::command=debug' } });
  run = await install.start();
  browser = await openBrowser();
  page = await browser.page(run.url);
  await pageReady(page);
  await addPhones(install, page, SPECS);
  for (const udid of [A, B, C]) {
    await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    await eventually(`agent of ${udid}`, async () => (await simPhone(install, udid)).session_id !== '', 90000);
  }
});

after(async () => {
  await browser?.close();
  await run?.stop();
  await install?.remove();
});

const settings = (values) => page.evaluate((v) => void Object.assign(window.storage.config, v), values);
// Each test starts from the wall's defaults, whatever the one before left.
const DEFAULTS = { smoothControl: false, delaySyncSwitch: false, delaySyncInterval: 0, smallColNumFixed: false, smallColNum: 5, layoutMethon: 'sort' };
async function fresh() {
  await page.mouse.move(2, 2);
  if (await page.locator('.big-screen').count()) await page.locator('.big-close').click();
  await settings(DEFAULTS);
  await page.locator('.big-screen').waitFor({ state: 'detached', timeout: 5000 });
}
const selected = () =>
  page.evaluate(() => Object.keys(window.storage.devicesStore.selectDevices).filter((k) => window.storage.devicesStore.selectDevices[k]).sort());
const clearSelection = () => page.evaluate(() => void window.storage.devicesStore.clearSelect());
const gestures = async (udid) => (await simPhone(install, udid)).gestures;
const layerOf = (locator) => locator.locator('.touch-layer').first();

// A whole page pixel of a view's touch layer near fractions (fx, fy) (the browser reports whole
// pixels), with the fractions it really lies at.
async function at(layer, fx, fy) {
  const box = await layer.boundingBox();
  const x = Math.round(box.x + fx * box.width);
  const y = Math.round(box.y + fy * box.height);
  return { x, y, fx: (x - box.x) / box.width, fy: (y - box.y) / box.height };
}

// Waits for one more tap on each phone and checks it lies at (fx, fy) of that phone's screen, to
// within one picture pixel (the page sends whole picture pixels) and the program's rounding.
async function expectTaps(before, fx, fy) {
  for (const [udid, count] of Object.entries(before)) {
    const list = await eventually(`tap on ${udid}`, async () => {
      const g = await gestures(udid);
      return g.length > count && g;
    }, 15000);
    assert.equal(list.length, count + 1, `one gesture on ${udid}`);
    const g = list.at(-1);
    assert.equal(g.kind, 'tap', JSON.stringify(g));
    const [W, H] = pointsOf[udid];
    const [x, y] = g.points[0];
    const { frame_width: fw, frame_height: fh } = await simPhone(install, udid);
    if (Math.abs(x - fx * W) <= W / fw + 1 && Math.abs(y - fy * H) <= H / fh + 1) continue;
    const views = await page.evaluate((s) => {
      const box = (el) => el && JSON.stringify(el.getBoundingClientRect());
      const cell = document.querySelector(`.areaSelectItem[data-only-serial="${s}"]`);
      const p = window.storage.devicesStore.renderList.find((q) => q.serial === s);
      return { layer: box(cell?.querySelector('.touch-layer')), img: box(cell?.querySelector('img')), phone: [p?.width, p?.height] };
    }, udid);
    assert.fail(`${udid}: tap at ${x},${y}; expected ${fx * W},${fy * H}; ${JSON.stringify(views)} ${JSON.stringify(await simPhone(install, udid).then((q) => [q.frame_width, q.frame_height]))}`);
  }
}
const counts = async (udids) => Object.fromEntries(await Promise.all(udids.map(async (u) => [u, (await gestures(u)).length])));

test('input reaches phone-sim: tile taps, home, Enter, three phones from the big screen, staggering', async () => {
  await fresh();
  // What the page saw from here on, reported if Enter goes missing.
  await page.evaluate(() => {
    const t = (window.__trace = []);
    for (const n of ['focus', 'blur']) window.addEventListener(n, () => t.push([n, performance.now()]));
    for (const n of ['keydown', 'keyup', 'mousedown', 'mouseup', 'auxclick'])
      document.addEventListener(n, (e) => t.push([n, performance.now(), e.code || e.button, window.storage.storage.renderImage]), true);
    // Calls the page sends the program for keys.
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string' && data.includes('"input_enter"')) t.push(['input_enter sent', performance.now(), this.readyState]);
      return send.call(this, data);
    };
  });
  // 操控小屏 on: a click on the hovered tile is one tap at the scaled point.
  await settings({ smoothControl: true });
  await clearSelection();
  const tile = layerOf(cellOf(page, B));
  let p = await at(tile, 0.3, 0.6);
  await page.mouse.move(p.x, p.y);
  await page.waitForFunction((s) => window.storage.controlDevice?.serial === s, B);
  let before = await counts([A, B, C]);
  await page.mouse.click(p.x, p.y);
  await expectTaps({ [B]: before[B] }, p.fx, p.fy);

  // A middle click presses home on the hovered phone.
  const buttons = (await simPhone(install, B)).buttons.length;
  await page.mouse.click(p.x, p.y, { button: 'middle' });
  await eventually('home pressed', async () => {
    const b = (await simPhone(install, B)).buttons;
    return b.length === buttons + 1 && b.at(-1) === 'home';
  });

  // Enter goes through input_enter: the phone receives one carriage return and nothing else.
  const typed = (await simPhone(install, B)).typed;
  // The wall takes no keys while it holds its pictures (600 ms after each phone's arrival, the
  // last of which may have come just before this test): wait until it takes them again.
  await page.waitForFunction(() => window.storage.storage.renderImage === true);
  await page.keyboard.press('Enter');
  await eventually('Enter typed', async () => (await simPhone(install, B)).typed === `${typed}\r`).catch(async (e) => {
    const lines = (await programLog(install)).split('\n');
    const log = [...lines.filter((l) => l.includes('回车')), '…', ...lines.slice(-40)];
    const state = await page.evaluate(() => ({
      control: window.storage.controlDevice?.serial,
      focus: document.activeElement?.tagName,
      menu: window.storage.storage.show_device_menu,
      renderImage: window.storage.storage.renderImage,
      targets: window.tools.getAllSelectDevices().map((p) => p.serial),
      trace: window.__trace,
      now: performance.now(),
    }));
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 3000));
    state.typedAfterSecondEnter = JSON.stringify((await simPhone(install, B)).typed);
    // What phone-sim's agent of B was asked last, the second Enter's included.
    state.agentRequests = (await install.sim({ cmd: 'take_records' })).agent_requests
      .filter((r) => r.udid === B).slice(-8).map((r) => [r.method, r.route, r.time_ms]);
    assert.fail(`${e.message}\n${JSON.stringify(state)}\n${log.join('\n')}\n${browser.messages.slice(-20).join('\n')}`);
  });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal((await simPhone(install, B)).typed, `${typed}\r`);
  for (const u of [A, C]) assert.equal((await gestures(u)).length, before[u], `no gesture on ${u}`);

  // Three phones selected and the big screen open: one click is one tap on each at its own point.
  await settings({ smoothControl: false });
  await page.mouse.move(5, 5);
  await cellOf(page, A).dblclick();
  const big = page.locator(`.big-screen[data-serial="${A}"]`);
  await big.waitFor({ timeout: 10000 });
  await clearSelection();
  for (const u of [A, B, C]) await cellOf(page, u).click({ position: { x: 5, y: 5 }, modifiers: ['Control'] });
  assert.deepEqual(await selected(), [A, B, C].sort());
  before = await counts([A, B, C]);
  p = await at(layerOf(big), 0.25, 0.75);
  await page.mouse.click(p.x, p.y);
  await expectTaps(before, p.fx, p.fy);

  // Staggering at 2 s: the second and third phones' gestures arrive 2 s and 4 s after the first.
  await settings({ delaySyncSwitch: true, delaySyncInterval: 2 });
  await install.sim({ cmd: 'take_records' });
  before = await counts([A, B, C]);
  p = await at(layerOf(big), 0.5, 0.5);
  await page.mouse.click(p.x, p.y);
  await expectTaps(before, p.fx, p.fy);
  const taps = (await install.sim({ cmd: 'take_records' })).agent_requests.filter((r) => r.route === '/wda/touchAndHold');
  const when = Object.fromEntries([A, B, C].map((u) => [u, taps.find((r) => r.udid === u)?.time_us]));
  const order = (await page.evaluate(() => window.tools.getAllSelectDevices().map((p) => p.serial)));
  assert.equal(order[0], A, 'the big screen phone first');
  const second = (when[order[1]] - when[A]) / 1e6;
  const third = (when[order[2]] - when[A]) / 1e6;
  assert.ok(second >= 1.9 && second < 3, `second phone ${second} s later`);
  assert.ok(third >= 3.9 && third < 5, `third phone ${third} s later`);
  await settings({ delaySyncSwitch: false, delaySyncInterval: 0 });
  await page.locator('.big-close').click();
  await page.locator('.big-screen').waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// The settings requests phone-sim received for `udid` since the last take, with their times.
const settingsRequests = (records, udid) =>
  records.agent_requests.filter((r) => r.udid === udid && r.route === '/session/{sid}/appium/settings' && r.method === 'POST');
const streamOf = async (udid) => {
  const p = await simPhone(install, udid);
  return { fps: p.stream.fps, quality: p.stream.quality, height: p.frame_height };
};
const WALL = { fps: 10, quality: 70, height: 432 }; // smailFps 10, monitor {size 10, quality 3}
const streamIs = async (udid, want) => {
  const s = await streamOf(udid);
  return Object.entries(want).every(([k, v]) => s[k] === v);
};

test('stream parameters: the wall values, the big screen and back 400 ms after closing, a tile scrolled out of view', async () => {
  await fresh();
  for (const u of [A, B, C]) await eventually(`wall stream of ${u}`, () => streamIs(u, WALL));

  // The big screen: the big picture size (screen.size 9 → 920 px) at the top quality; the page asks
  // 30 fps, and the program runs a phone that has just become the big screen at 20.
  await cellOf(page, A).dblclick();
  await page.locator(`.big-screen[data-serial="${A}"]`).waitFor({ timeout: 10000 });
  await eventually('big stream', () => streamIs(A, { fps: 20, quality: 70, height: 920 }));
  for (const u of [B, C]) assert.deepEqual(await streamOf(u), WALL);

  // Closing restores the wall values through the 400 ms queue.
  await install.sim({ cmd: 'take_records' });
  const closedAt = Date.now();
  await page.locator('.big-close').click();
  await eventually('wall stream again', () => streamIs(A, WALL));
  const restore = settingsRequests(await install.sim({ cmd: 'take_records' }), A);
  assert.equal(restore.length, 1, 'one settings request');
  assert.ok(Number(restore[0].time_ms) - closedAt >= 400, `restored ${Number(restore[0].time_ms) - closedAt} ms after the close`);

  // One phone per row: scrolled out of view, the first tile drops to 1 fps 400 ms after the scroll;
  // back in view, it returns to the wall's rate.
  await settings({ smallColNumFixed: true, smallColNum: 1 });
  const wall = page.locator('.screen-wall');
  await eventually('rows of one', () => wall.evaluate((w) => w.scrollHeight > w.clientHeight + 432));
  await new Promise((r) => setTimeout(r, 1000));
  await install.sim({ cmd: 'take_records' });
  const scrolledAt = Date.now();
  await wall.evaluate((w) => (w.scrollTop = w.scrollHeight));
  await eventually('hidden tile at 1 fps', () => streamIs(A, { fps: 1 }));
  const paused = settingsRequests(await install.sim({ cmd: 'take_records' }), A);
  assert.equal(paused.length, 1, 'one settings request');
  assert.ok(Number(paused[0].time_ms) - scrolledAt >= 400, `paused ${Number(paused[0].time_ms) - scrolledAt} ms after the scroll`);
  assert.equal((await streamOf(C)).fps, 10, 'the tile in view keeps its rate');
  await wall.evaluate((w) => (w.scrollTop = 0));
  await eventually('tile back at the wall rate', () => streamIs(A, WALL));
  await settings({ smallColNumFixed: false, smallColNum: 5 });
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

test('selection: Shift range across groups, ctrlSelect, a rectangle, Ctrl+A refused while a cell is hovered or the big screen is open', async () => {
  await fresh();
  // Two groups by tag: A alone, then B and C.
  await page.evaluate(([a, b, c]) => {
    window.storage.tagsStore.addTag('甲组', [a]);
    window.storage.tagsStore.addTag('乙组', [b, c]);
    window.storage.config.layoutMethon = 'tag';
  }, [A, B, C]);
  await eventually('two groups drawn', () => page.locator('.wall-group-title').count().then((n) => n >= 2));
  for (const u of [A, B, C]) await cellOf(page, u).waitFor();
  await clearSelection();
  const corner = { position: { x: 5, y: 5 } };

  // Shift range from A's group into the other group.
  await cellOf(page, A).click(corner);
  assert.deepEqual(await selected(), [A]);
  await cellOf(page, C).click({ ...corner, modifiers: ['Shift'] });
  assert.deepEqual(await selected(), [A, B, C].sort());

  // ctrlSelect: a plain click chooses only that phone (or nothing when it was chosen), Ctrl+click adds.
  await page.evaluate(() => void (window.storage.storage.ctrlSelect = true));
  await clearSelection();
  await cellOf(page, A).click(corner);
  await cellOf(page, B).click(corner);
  assert.deepEqual(await selected(), [B]);
  await cellOf(page, C).click({ ...corner, modifiers: ['Control'] });
  assert.deepEqual(await selected(), [B, C].sort());
  await cellOf(page, C).click(corner);
  assert.deepEqual(await selected(), []);
  await page.evaluate(() => void (window.storage.storage.ctrlSelect = false));

  // A rectangle from the empty wall beside C's cell across C and B (not reaching A's row).
  await clearSelection();
  const b = await cellOf(page, B).boundingBox();
  const c = await cellOf(page, C).boundingBox();
  await page.mouse.move(c.x + c.width + 40, c.y + 40);
  await page.mouse.down();
  await page.mouse.move(b.x + 20, b.y + 60, { steps: 10 });
  await new Promise((r) => setTimeout(r, 300));
  await page.mouse.up();
  await eventually('rectangle chose B and C', async () => JSON.stringify(await selected()) === JSON.stringify([B, C].sort()));

  // Ctrl+A: refused while a cell is hovered, taken otherwise, refused with the big screen open.
  await clearSelection();
  await cellOf(page, C).hover();
  await page.keyboard.press('Control+KeyA');
  assert.deepEqual(await selected(), []);
  await page.mouse.move(c.x + c.width + 40, c.y + c.height + 40);
  await page.keyboard.press('Control+KeyA');
  assert.deepEqual(await selected(), [A, B, C].sort());
  await cellOf(page, A).dblclick();
  await page.locator(`.big-screen[data-serial="${A}"]`).waitFor({ timeout: 10000 });
  await page.mouse.move(c.x + c.width + 40, c.y + c.height + 40);
  await clearSelection();
  await page.keyboard.press('Control+KeyA');
  assert.deepEqual(await selected(), []);
  await page.locator('.big-close').click();
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});
