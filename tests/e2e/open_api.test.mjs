// Scripts on the Open API port driving phones through the real page (browser face, phone-sim as the
// device helper, headless Chromium): the phone list, text, a click at a screen fraction, the app
// switcher key; an action recorded in the page on one phone replayed as tasks on phones of other
// sizes, staggered, removed by id; a past start time refused with its text; export then import;
// keys, wheel turns and a typed letter recorded in the dialog and replayed; the phone menu's
// automation items.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { Installation, freePort } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { addPhones, cellOf, eventually, simPhone } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';
import { openScript } from './open_api_script.mjs';

const POINTS = { 'iPhone14,2': [390, 844], 'iPhone8,1': [375, 667] };
const SPECS = [
  ['00008101-000A1B2C3D4E5F21', 'iPhone14,2'],
  ['00008101-000A1B2C3D4E5F22', 'iPhone8,1'],
];
const [A, B] = SPECS.map(([udid]) => udid);
const pointsOf = Object.fromEntries(SPECS.map(([udid, type]) => [udid, POINTS[type]]));

let install, run, browser, page, script;

before(async () => {
  const openApiPort = await freePort();
  install = await Installation.create({ phones: 0, env: { VANTREL_OPEN_API_PORT: String(openApiPort) } });
  run = await install.start();
  browser = await openBrowser();
  page = await browser.page(run.url);
  await pageReady(page);
  await addPhones(install, page, SPECS);
  for (const udid of [A, B]) {
    await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    await eventually(`agent of ${udid}`, async () => (await simPhone(install, udid)).session_id !== '', 90000);
  }
  // The page opens its bridge on the port the program names; scripts are answered through it.
  await eventually('the page bridge', async () => {
    script ??= await openScript(openApiPort).catch(() => undefined);
    if (!script) return false;
    const reply = await script.ask({ action: 'list', devices: 'all' });
    return Array.isArray(reply.data) && reply.data.length === 2 && reply;
  }, 60000);
});

after(async () => {
  script?.close();
  await browser?.close();
  await run?.stop();
  await install?.remove();
});

const gestures = async (udid) => (await simPhone(install, udid)).gestures;

// The newest gesture of `udid` once there are more than `count`.
const nextGesture = (udid, count) =>
  eventually(`gesture on ${udid}`, async () => {
    const g = await gestures(udid);
    return g.length > count && g.at(-1);
  }, 20000);

// Within `pixels` picture pixels of (fx, fy) of the phone's screen (the page sends whole picture
// pixels; a replayed row is moved to the other phone's pixels once more) and the program's rounding.
const near = async (udid, [x, y], fx, fy, pixels = 1) => {
  const [W, H] = pointsOf[udid];
  const { frame_width: fw, frame_height: fh } = await simPhone(install, udid);
  return Math.abs(x - fx * W) <= (pixels * W) / fw + 1 && Math.abs(y - fy * H) <= (pixels * H) / fh + 1;
};

test('a script lists the phones, types, clicks at a screen fraction and opens the app switcher', async () => {
  const list = await script.ask({ action: 'list', devices: 'all' });
  assert.equal(list.code, 10000);
  assert.deepEqual(list.data.map((p) => p.serial).sort(), [A, B].sort());
  for (const p of list.data) assert.deepEqual([p.width, p.height].map(Boolean), [true, true], JSON.stringify(p));

  // Text on both phones.
  const typed = Object.fromEntries(await Promise.all([A, B].map(async (u) => [u, (await simPhone(install, u)).typed])));
  assert.equal((await script.ask({ action: 'inputtext', devices: `${A},${B}`, data: { content: 'hi 你好' } })).code, 10000);
  for (const u of [A, B]) await eventually(`text on ${u}`, async () => (await simPhone(install, u)).typed === `${typed[u]}hi 你好`);

  // pointerevent 10 is a click at (x %, y %) of the screen: one tap at that point of the phone.
  const count = (await gestures(A)).length;
  assert.equal((await script.ask({ action: 'pointerevent', devices: A, data: { type: '10', x: '50', y: '25' } })).code, 10000);
  const tap = await nextGesture(A, count);
  assert.equal(tap.kind, 'tap', JSON.stringify(tap));
  assert.ok(await near(A, tap.points[0], 0.5, 0.25), JSON.stringify(tap));

  // pushevent 1, the app switcher key, presses home on the phone.
  const buttons = (await simPhone(install, B)).buttons.length;
  assert.equal((await script.ask({ action: 'pushevent', devices: B, data: { type: '1' } })).code, 10000);
  await eventually('app switcher', async () => {
    const b = (await simPhone(install, B)).buttons;
    return b.length === buttons + 1 && b.at(-1) === 'home';
  });
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// Opens the recording dialog on `udid` as a user does: the phone's menu, 录制动作; the dialog takes
// the phone as the current one.
async function openRecording(udid) {
  await openMenu(page, udid);
  await menu(page).locator('.menu-item[data-key="actionRecord"]').click();
  const layer = page.locator('.record .touch-layer').first();
  await layer.locator('xpath=..').locator('img').first().waitFor({ timeout: 20000 });
  return layer;
}

// Waits until phone-sim's typed text of `udid` is `want`; on failure says what it is (and `more`).
async function typedNow(udid, want, more = async () => '') {
  try {
    await eventually(`text on ${udid}`, async () => (await simPhone(install, udid)).typed === want, 15000);
  } catch {
    assert.fail(`${udid} typed ${JSON.stringify((await simPhone(install, udid)).typed)}, expected ${JSON.stringify(want)}; ${await more()}`);
  }
}

const actions = () => page.evaluate(() => window.actionTask.list());
const taskOf = (udid) => page.evaluate((s) => window.storage.allTask.allTask[s]?.id ?? null, udid);
const playRequests = (records) => records.agent_requests.filter((r) => r.route === '/wda/touchAndHold');

test('an action recorded on one phone plays on a phone of another size, staggered, until removed by id', async () => {
  const layer = await openRecording(A);
  await page.locator('[data-test="record-start"]').click();
  const box = await layer.boundingBox();
  const x = Math.round(box.x + 0.3 * box.width);
  const y = Math.round(box.y + 0.6 * box.height);
  const fx = (x - box.x) / box.width;
  const fy = (y - box.y) / box.height;
  const before = (await gestures(A)).length;
  await page.mouse.click(x, y);
  await nextGesture(A, before);
  await page.locator('[data-test="record-stop"]').click();
  const recorded = await eventually('saved action', async () => {
    const list = await actions();
    return list.length === 1 && list[0];
  });

  // Created through the Open API on both phones, 2 s apart (intervals are milliseconds), one round.
  await install.sim({ cmd: 'take_records' });
  const counts = { [A]: (await gestures(A)).length, [B]: (await gestures(B)).length };
  const created = await script.ask({
    action: 'actioncreate',
    devices: `${A},${B}`,
    data: [{ actionName: recorded.name, count: 1, taskInterval: [0, 0], deviceInterval: 2000 }],
  });
  assert.equal(created.code, 10000, JSON.stringify(created));
  for (const u of [A, B]) {
    const g = await nextGesture(u, counts[u]);
    assert.equal(g.kind, 'tap', JSON.stringify(g));
    assert.ok(await near(u, g.points[0], fx, fy, 2), `${u}: ${JSON.stringify(g)} expected ${fx},${fy} of ${pointsOf[u]}`);
  }
  const taps = playRequests(await install.sim({ cmd: 'take_records' }));
  const first = (u) => taps.find((r) => r.udid === u)?.time_us;
  const apart = (first(B) - first(A)) / 1e6;
  assert.ok(apart >= 1.9 && apart < 3, `the second phone started ${apart} s after the first`);

  // A past start time is answered with its text, and nothing starts.
  const past = await script.ask({
    action: 'actioncreate',
    devices: A,
    data: [{ actionName: recorded.name, startTimes: ['2020-01-01 08:00:00'], count: 1, taskInterval: [0, 0], deviceInterval: 0 }],
  });
  assert.equal(past.code, 500);
  assert.equal(past.message, '开始时间不能早于当前时间');

  // Endless rounds on B, then actionremove by the task's id: the replay stops.
  await eventually('B free', async () => (await taskOf(B)) === null);
  const endless = await script.ask({
    action: 'actioncreate',
    devices: B,
    data: [{ actionName: recorded.name, count: 0, taskInterval: [0, 0], deviceInterval: 0 }],
  });
  assert.equal(endless.code, 10000);
  const id = await eventually('task of B', () => taskOf(B));
  await nextGesture(B, (await gestures(B)).length);
  assert.equal((await script.ask({ action: 'actionremove', devices: B, data: { name: String(id) } })).code, 10000);
  await eventually('B free again', async () => (await taskOf(B)) === null);
  const stopped = (await gestures(B)).length;
  await new Promise((r) => setTimeout(r, 3000));
  assert.ok((await gestures(B)).length <= stopped + 1, 'no further round after the removal');
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// The ".vt" files in the installation's Download folder.
async function exports() {
  const found = [];
  const walk = async (dir) => {
    for (const e of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) await walk(p);
      else if (e.name.endsWith('.vt')) found.push(p);
    }
  };
  await walk(path.join(install.root, 'home'));
  return found.sort();
}

test('export twice gives two files; importing one doubles the list with new ids', async () => {
  const list = await actions();
  assert.equal(list.length, 1);
  for (let i = 1; i <= 2; i++) {
    await page.locator('[data-test="record-export"]').click();
    await eventually(`export ${i}`, async () => (await exports()).length === i);
  }
  const [file] = await exports();
  const chooser = page.waitForEvent('filechooser');
  await page.locator('[data-test="record-import"]').click();
  await (await chooser).setFiles(file);
  const after = await eventually('imported', async () => {
    const l = await actions();
    return l.length === 2 && l;
  });
  assert.notEqual(after[0].id, after[1].id);
  assert.deepEqual(after.map((a) => a.name).sort(), [list[0].name, list[0].name]);
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// A key that the keyboard path sends as a key message, and wheel turns over the dialog's view: both
// reach the phone while recording, become rows, and play again on replay. (Characters travel as text
// through the page's phone text field, not as key presses.)
test('keys and wheel turns recorded in the dialog reach the phone and are replayed', async () => {
  const layer = (await page.locator('.record .touch-layer').count()) ? page.locator('.record .touch-layer').first() : await openRecording(A);
  const known = new Set((await actions()).map((a) => a.id));
  const logText = () => page.locator('[data-test="record-log"]').innerText();
  await page.locator('[data-test="record-start"]').click();
  let drag;
  try {
    const typed = (await simPhone(install, A)).typed;
    await page.keyboard.press('Backspace');
    await typedNow(A, `${typed}\b`, logText);
    // The program turns every fourth scroll step into one drag on the phone.
    const box = await layer.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const before = (await gestures(A)).length;
    for (let i = 0; i < 4; i++) {
      await page.mouse.wheel(0, 120);
      await new Promise((r) => setTimeout(r, 100));
    }
    drag = await nextGesture(A, before);
    assert.equal(drag.kind, 'drag', JSON.stringify(drag));
    const log = await logText();
    for (const row of ['文本 按下 Backspace', '文本 抬起 Backspace', '滚动-向下']) assert.ok(log.includes(row), `${row} in ${log}`);
  } finally {
    await page.locator('[data-test="record-stop"]').click();
  }
  const recorded = await eventually('saved action', async () => (await actions()).find((a) => !known.has(a.id)));
  const rows = await page.evaluate((id) => window.storage.actionStore.actionList.find((a) => a.id === id).logList, recorded.id);
  assert.deepEqual(rows.filter((r) => r.type === 'textInput').map((r) => `${r.mode} ${r.key}`), ['keydown Backspace', 'keyup Backspace']);
  assert.equal(rows.filter((r) => r.type === 'wheel').length, 4);

  const typed = (await simPhone(install, A)).typed;
  const before = (await gestures(A)).length;
  await eventually('A free', async () => (await taskOf(A)) === null);
  const created = await script.ask({
    action: 'actioncreate',
    devices: A,
    data: [{ actionName: recorded.name, count: 1, taskInterval: [0, 0], deviceInterval: 0 }],
  });
  assert.equal(created.code, 10000, JSON.stringify(created));
  await typedNow(A, `${typed}\b`);
  const replayed = await nextGesture(A, before);
  assert.deepEqual([replayed.kind, replayed.points], [drag.kind, drag.points], JSON.stringify(replayed));
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// A letter typed after clicking the dialog's phone view: the page's phone text field follows the
// release there, the letter reaches the phone as its key, is recorded as key rows and typed again
// on replay.
test('a letter typed in the dialog reaches the phone, is recorded and replayed', async () => {
  const layer = (await page.locator('.record .touch-layer').count()) ? page.locator('.record .touch-layer').first() : await openRecording(A);
  const known = new Set((await actions()).map((a) => a.id));
  const logText = () => page.locator('[data-test="record-log"]').innerText();
  await page.locator('[data-test="record-start"]').click();
  try {
    const box = await layer.boundingBox();
    const before = (await gestures(A)).length;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
    await nextGesture(A, before);
    await eventually('text field at the view', () => page.evaluate(() => document.activeElement?.id === 'globalDeviceInput'), 5000);
    const typed = (await simPhone(install, A)).typed;
    await page.keyboard.type('q');
    await typedNow(A, `${typed}q`, logText);
    await eventually('key rows', async () => {
      const log = await logText();
      return log.includes('文本 按下 KeyQ') && log.includes('文本 抬起 KeyQ');
    }, 5000).catch(async (e) => assert.fail(`${e.message}: ${await logText()}`));
  } finally {
    await page.locator('[data-test="record-stop"]').click();
  }
  const recorded = await eventually('saved action', async () => (await actions()).find((a) => !known.has(a.id)));
  const rows = await page.evaluate((id) => window.storage.actionStore.actionList.find((a) => a.id === id).logList, recorded.id);
  assert.deepEqual(rows.filter((r) => r.type === 'textInput').map((r) => `${r.mode} ${r.key}`), ['keydown KeyQ', 'keyup KeyQ']);

  const typed = (await simPhone(install, A)).typed;
  await eventually('A free', async () => (await taskOf(A)) === null);
  const created = await script.ask({
    action: 'actioncreate',
    devices: A,
    data: [{ actionName: recorded.name, count: 1, taskInterval: [0, 0], deviceInterval: 0 }],
  });
  assert.equal(created.code, 10000, JSON.stringify(created));
  await typedNow(A, `${typed}q`);
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});

// What the phone menu offers of the automation, as a user meets it: 录制动作 opens the dialog on that
// phone alone, 停止动作 ends a running replay, 上滑 swipes the phone, 自动滑屏 then 停止滑屏.
test('the phone menu records on its phone, stops a replay, swipes, and starts and stops automatic swipes', async () => {
  const closeRecording = async () => {
    await page.locator('.movable-dialog:has(.record) .movable-dialog__close').click();
    await eventually('recording closed', () => page.evaluate(() => !window.storage.storage.actionDevice));
  };
  const item = (key) => menu(page).locator(`.menu-item[data-key="${key}"]`);
  if (await page.locator('.record').count()) await closeRecording();

  await openRecording(B);
  const taken = await page.evaluate(() => {
    const d = window.storage.devicesStore;
    return [d.current?.serial, d.selectAll.map((p) => p.serial)];
  });
  assert.deepEqual(taken, [B, [B]]);
  await closeRecording();

  // 停止动作 on a phone replaying endlessly: the task ends and no further round starts.
  const [recorded] = await actions();
  await eventually('A free', async () => (await taskOf(A)) === null);
  const endless = await script.ask({
    action: 'actioncreate',
    devices: A,
    data: [{ actionName: recorded.name, count: 0, taskInterval: [0, 0], deviceInterval: 0 }],
  });
  assert.equal(endless.code, 10000, JSON.stringify(endless));
  await eventually('task of A', () => taskOf(A));
  await nextGesture(A, (await gestures(A)).length);
  await openMenu(page, A);
  assert.equal((await item('actionStopPlay').textContent()).trim(), '停止动作');
  await item('actionStopPlay').click();
  await eventually('A free again', async () => (await taskOf(A)) === null);
  const stopped = (await gestures(A)).length;
  await new Promise((r) => setTimeout(r, 3000));
  assert.ok((await gestures(A)).length <= stopped + 1, 'no further round after 停止动作');

  // 上滑: one upward drag on the right-clicked phone.
  await openMenu(page, B);
  let before = (await gestures(B)).length;
  await item('mockUpTouch').click();
  const swipe = await nextGesture(B, before);
  assert.ok(swipe.kind !== 'tap' && swipe.points[0][1] > swipe.points.at(-1)[1], JSON.stringify(swipe));

  // 自动滑屏 with the remembered defaults (up, every second, endless), then 停止滑屏.
  await openMenu(page, B);
  await item('autoTouch').click();
  await page.locator('[data-test="auto-touch-start"]').click();
  before = (await gestures(B)).length;
  await nextGesture(B, before);
  await openMenu(page, B);
  assert.equal((await item('autoTouch').textContent()).trim(), '停止滑屏');
  await item('autoTouch').click();
  await eventually('swipes stopped', () => page.evaluate((s) => !window.storage.allTask.allTask[s], B));
  const swiped = (await gestures(B)).length;
  await new Promise((r) => setTimeout(r, 2500));
  assert.ok((await gestures(B)).length <= swiped + 1, 'no swipe after 停止滑屏');
  assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
});
