// Text on many phones in the real program (browser face, three phone-sim phones) in headless
// Chromium: a typed letter as a key, composed 你好 as one text message, pastes of 50 and 51
// characters, the paste-text dialog and Ctrl+D, Ctrl+C from a phone to the PC clipboard, a quick
// reply sent with Ctrl+1 staggered by 2 s, a ".txt" import with its failed lines, Ctrl+K in and
// out of the phone text field with a changed combination kept over a reload, and the control
// panel's buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { Installation, freePort } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { cellOf, eventually } from './wall.mjs';

// One request of a script on the Open API port, answered through the page's bridge; the page may
// not have opened its bridge yet, so a refused or unanswered request is tried again.
async function askOpenApi(port, request) {
  return eventually(`Open API ${request.action}`, async () => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}`);
    try {
      return await new Promise((resolve) => {
        socket.onerror = () => resolve(null);
        socket.onopen = () => socket.send(JSON.stringify(request));
        socket.onmessage = (e) => resolve(JSON.parse(String(e.data)));
        setTimeout(() => resolve(null), 3000);
      });
    } finally {
      socket.close();
    }
  }, 60000);
}

const invoke = (page, command, args = {}) => page.evaluate(([c, a]) => window.invoke(c, a), [command, args]);
// A press on `from`, moved in steps onto `to` (at `at` of its height), `during` run before release.
async function drag(page, from, to, { at = 0.5, during } = {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2 + 6, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height * at, { steps: 15 });
  await during?.();
  await page.mouse.up();
}
const blurAll = (page) => page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());

test('text, pastes, clipboards, quick replies, key combinations and the control panel', async () => {
  const openApiPort = await freePort();
  const install = await Installation.create({ phones: 0, env: { VANTREL_OPEN_API_PORT: String(openApiPort) } });
  const run = await install.start();
  const browser = await openBrowser();
  try {
    let page = await browser.page(run.url);
    await pageReady(page);

    // The panel at a first start: the five fixed buttons and 一键锁屏; 录制动作 shown from the
    // pool is disabled with no phone; 一键锁屏 removed stays removed over a reload.
    const panel = page.getByTestId('panel-buttons');
    await panel.waitFor({ timeout: 30000 });
    const texts = async () => (await panel.locator('.panel-buttons__grid > button').allInnerTexts()).map((s) => s.trim());
    assert.deepEqual(await texts(), ['系统设置', '设备列表', '旋转小屏', '固定大屏', '操控小屏', '一键锁屏', '更多功能']);
    await page.getByTestId('panel-more').hover();
    await page.getByTestId('panel-show-actionRecord').click();
    assert.equal(await page.getByTestId('panel-actionRecord').isDisabled(), true);
    await page.getByTestId('panel-hide-iphoneLockScreenLight').click();
    await page.reload();
    await pageReady(page);
    await page.getByTestId('panel-buttons').waitFor();
    assert.deepEqual(await texts(), ['系统设置', '设备列表', '旋转小屏', '固定大屏', '操控小屏', '录制动作', '更多功能']);

    const phones = [];
    for (const udid of ['00008101-000A1B2C3D4E5F11', '00008101-000A1B2C3D4E5F12', '00008101-000A1B2C3D4E5F13']) {
      await install.sim({ cmd: 'add_phone', udid, name: udid.slice(-2), product_type: 'iPhone14,2' });
      phones.push(udid);
      await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    }
    const sim = async (udid) => (await install.sim({ cmd: 'phone', udid })).phone;
    const typed = async (udid) => (await sim(udid)).typed ?? '';
    const field = page.locator('#globalDeviceInput');
    // Keys and texts go through each phone's agent session.
    for (const p of phones) await eventually(`agent session of ${p}`, async () => (await sim(p)).session_id !== '', 90000);

    // Drive the first phone alone: "a" goes as a key, 你好 composed by an input method as one text.
    await cellOf(page, phones[0]).dblclick();
    await page.locator(`.big-screen[data-serial="${phones[0]}"]`).waitFor({ timeout: 10000 });
    await eventually('big view drivable', () => page.evaluate((s) => window.deviceControlMap.has(`${s}-big`), phones[0]));
    await page.evaluate(() => window.storage.devicesStore.setSelectDevice([], true));
    await eventually('text field writable', () => field.evaluate((f) => !f.readOnly));
    // The page logs every record it sends to this phone ("send data"): shown when the step fails.
    await page.evaluate((s) => localStorage.setItem('localLogSerial', s), phones[0]);
    await field.focus();
    // Keys within 300 ms of the window gaining or losing the focus are dropped by design.
    await new Promise((r) => setTimeout(r, 400));
    const before = await typed(phones[0]);
    await install.sim({ cmd: 'clear_records' });
    await page.keyboard.type('a');
    let seen = '';
    await eventually('"a" typed on the driven phone', async () => (seen = await typed(phones[0])) === `${before}a`).catch((e) =>
      install.sim({ cmd: 'records' }).then(async (r) =>
        assert.fail(
          `${e.message}: typed ${JSON.stringify(seen)}\n${r.agent_requests.map((q) => `${q.udid.slice(-2)} ${q.method} ${q.route} ${q.body ?? ''}`).join('\n')}\n${JSON.stringify(await page.evaluate(() => ({ views: [...window.deviceControlMap.keys()], active: document.activeElement?.id, current: window.storage.devicesStore.current?.serial, render: window.storage.storage.renderImage, readOnly: document.getElementById('globalDeviceInput').readOnly, value: document.getElementById('globalDeviceInput').value })))}\n${browser.messages.filter((m) => !/not available yet|server 时间/.test(m)).slice(-40).join('\n')}`,
        ),
      ),
    );
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
    await cdp.send('Input.imeSetComposition', { text: 'nihao', selectionStart: 5, selectionEnd: 5 });
    await cdp.send('Input.insertText', { text: '你好' });
    await eventually('你好 typed', async () => (await typed(phones[0])) === `${before}a你好`);
    const texts1 = (await install.sim({ cmd: 'records' })).agent_requests.filter((r) => r.udid === phones[0] && (r.body ?? '').includes('你好'));
    assert.equal(texts1.length, 1, 'one text message for 你好');
    for (const p of phones.slice(1)) assert.equal(await typed(p), '', `nothing typed on ${p}`);

    // Pastes with all three selected: 50 characters through paste_text on each, 51 open the dialog.
    await page.evaluate((ids) => window.storage.devicesStore.setSelectDevice(ids, true), phones);
    const paste = async (text) => {
      await field.focus();
      await new Promise((r) => setTimeout(r, 400));
      await page.keyboard.press('Control+V');
      await field.evaluate((f, t) => {
        f.value = t;
        f.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste' }));
      }, text);
    };
    const fifty = '五'.repeat(25) + 'x'.repeat(25);
    const marks = await Promise.all(phones.map(typed));
    await paste(fifty);
    for (const [i, p] of phones.entries()) await eventually(`50 characters on ${p}`, async () => (await typed(p)) === marks[i] + fifty);
    await paste('y'.repeat(51));
    await page.getByTestId('paste-text-dialog').waitFor({ timeout: 5000 });
    await page.getByText('抱歉，粘贴内容过长，请您使用【粘贴文本】功能进行粘贴。').first().waitFor({ timeout: 5000 });
    for (const [i, p] of phones.entries()) assert.equal(await typed(p), marks[i] + fifty, `51 characters not pasted on ${p}`);

    // The dialog fills every selected phone's pasteboard from the PC clipboard; Ctrl+D pastes.
    const clip = '剪贴板里的长文本 '.repeat(8);
    await invoke(page, 'plugin:clipboard-manager|write_text', { text: clip });
    await page.evaluate(() => (window.storage.storage.pasteText = false));
    await page.evaluate(() => (window.storage.storage.pasteText = true));
    // On failure: what the dialog shows, what went to which phone's pasteboard, and the page's log.
    const pasteboardsFailed = async (e) => {
      const pushes = (await install.sim({ cmd: 'records' })).agent_requests.filter((r) => r.route.endsWith('/wda/pushPasteboard'));
      const dialog = await page.evaluate(() => ({
        shown: window.storage.storage.pasteText,
        text: document.querySelector('[data-testid="paste-text-content"] textarea')?.value,
        selected: window.storage.devicesStore.selectAll.map((d) => d.serial),
      }));
      const now = await invoke(page, 'plugin:clipboard-manager|read_text').catch((x) => `<${x}>`);
      assert.fail(
        `${e.message}\ndialog ${JSON.stringify(dialog)}\nclipboard now ${JSON.stringify(now)}\n${pushes.map((r) => `${r.time_ms} ${r.udid.slice(-2)} ${r.status} ${r.body ?? ''}`).join('\n')}\n${browser.messages.slice(-40).join('\n')}`,
      );
    };
    for (const p of phones) await eventually(`pasteboard of ${p}`, async () => (await sim(p)).pasteboard === clip).catch(pasteboardsFailed);
    const marks2 = await Promise.all(phones.map(typed));
    await page.keyboard.press('Control+D');
    for (const [i, p] of phones.entries()) await eventually(`pasted on ${p}`, async () => (await typed(p)) === marks2[i] + clip);
    await page.evaluate(() => (window.storage.storage.pasteText = false));

    // Ctrl+C: the first target phone's pasteboard on the PC clipboard, read back through the shell.
    await install.sim({ cmd: 'set_phone', udid: phones[0], pasteboard: '手机上的文字' });
    await blurAll(page);
    await page.keyboard.press('Control+C');
    await eventually('PC clipboard', async () => (await invoke(page, 'plugin:clipboard-manager|read_text')) === '手机上的文字').catch(async (e) => {
      const asked = (await install.sim({ cmd: 'records' })).agent_requests.filter((r) => /\/wda\/(copy|pullPasteboard)$/.test(r.route));
      const now = await invoke(page, 'plugin:clipboard-manager|read_text').catch((x) => `<${x}>`);
      assert.fail(
        `${e.message}\nclipboard now ${JSON.stringify(now)}\n${asked.map((r) => `${r.time_ms} ${r.udid.slice(-2)} ${r.route} ${r.status}`).join('\n')}\n${browser.messages.slice(-40).join('\n')}`,
      );
    });

    // The shared clipboard as the Open API asks for it: one row per known phone.
    const rows = await page.evaluate((ids) => window.globalClipboard.get([ids[2], 'nobody', ids[0]]), phones);
    assert.deepEqual(rows.map((r) => [r.serial, r.text]), [[phones[0], '手机上的文字'], [phones[2], clip]]);
    // The same through the Open API: one {sort, name, serial, text} row per phone.
    const asked = await askOpenApi(openApiPort, { action: 'getglobalclipboard', devices: phones.join(','), data: {} });
    assert.equal(asked.code, 10000, JSON.stringify(asked));
    assert.deepEqual(asked.data.map((r) => Object.keys(r).sort()), phones.map(() => ['name', 'serial', 'sort', 'text']));
    assert.deepEqual(asked.data.map((r) => [r.serial, r.text]), [[phones[0], '手机上的文字'], [phones[1], clip], [phones[2], clip]]);

    // A quick reply with Ctrl+1 to the three phones, staggered by 2 s.
    await eventually('default group', () => page.evaluate(() => window.tools.quickReplyStore.groupList.length > 0));
    const shortcut = await page.evaluate(async () => {
      const s = window.tools.quickReplyStore;
      return (await s.saveReply({ content: '您好，稍等', groupId: s.checkGroupId })).shortcut;
    });
    assert.equal(shortcut, 'ctrl+1');
    await page.evaluate(() => {
      window.storage.config.delaySyncSwitch = true;
      window.storage.config.delaySyncInterval = 2;
    });
    await new Promise((r) => setTimeout(r, 400));
    await blurAll(page);
    await install.sim({ cmd: 'clear_records' });
    await page.keyboard.press('Control+1');
    for (const p of phones) await eventually(`reply on ${p}`, async () => (await typed(p)).endsWith('您好，稍等'), 15000);
    const sent = (await install.sim({ cmd: 'records' })).agent_requests.filter((r) => (r.body ?? '').includes('您好，稍等'));
    const at = phones.map((p) => sent.find((r) => r.udid === p)?.time_us);
    const gaps = at.map((t) => Math.round((t - at[0]) / 1000));
    assert.ok(gaps[1] >= 1900 && gaps[1] < 3000 && gaps[2] >= 3900 && gaps[2] < 5000, `sent at ${gaps} ms`);
    await page.evaluate(() => (window.storage.config.delaySyncSwitch = false));

    // Ctrl+K does nothing in the phone text field; outside it opens the quick replies.
    const dialog = page.getByTestId('quick-reply-dialog');
    await field.focus();
    await new Promise((r) => setTimeout(r, 400));
    await page.keyboard.press('Control+K');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await dialog.isVisible(), false);
    await blurAll(page);
    await page.keyboard.press('Control+K');
    await dialog.waitFor({ timeout: 5000 });

    // An import: groups and replies made; the failed lines downloadable, exactly.
    await page.getByTestId('quick-reply-file').setInputFiles({
      name: 'replies.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from('售后----您好\r\n售后----您好\r\n空组----\r\n-无名----忽略\r\n'),
    });
    await page.getByTestId('quick-reply-import-result').waitFor({ timeout: 5000 });
    const made = await page.evaluate(() => {
      const s = window.tools.quickReplyStore;
      return s.groupList.map((g) => [g.name, s.list.filter((r) => r.groupId === g.id).map((r) => r.content)]);
    });
    assert.deepEqual(made.slice(0, 2), [['空组', []], ['售后', ['您好', '您好']]]);
    await page.getByTestId('quick-reply-download-failed').click();
    const downloads = await invoke(page, 'plugin:path|resolve_directory', { directory: 'Download' });
    const failed = await eventually('failed file', () => readFile(path.join(downloads, '导入失败的快捷短语.txt'), 'utf8').catch(() => null), 10000);
    assert.equal(failed, '空组----\n');
    await page.keyboard.press('Escape');
    // The result dialog's layer leaves with a transition; until then it takes the pointer.
    await eventually('result dialog gone', () => page.evaluate(() => !document.querySelector('.n-modal-scroll-content')), 5000);
    await page.evaluate(() => (window.storage.storage.showQuickReply = true));
    await dialog.waitFor();

    // Drag ordering: the last group dragged above the first; a reply dropped on another group
    // moves there (the hint shows while it is dragged).
    const groupNames = () => page.evaluate(() => window.tools.quickReplyStore.groupList.map((g) => g.name));
    const before3 = await groupNames();
    const groupRows = page.getByTestId('quick-reply-group');
    await drag(page, groupRows.nth(2).getByTestId('quick-reply-group-drag'), groupRows.nth(0), { at: 0.25 });
    await eventually('groups reordered', async () => JSON.stringify(await groupNames()) === JSON.stringify([before3[2], before3[0], before3[1]]), 5000);
    await groupRows.filter({ hasText: '售后' }).click();
    await drag(page, page.getByTestId('quick-reply-drag').first(), groupRows.filter({ hasText: '空组' }), {
      during: () => page.getByTestId('quick-reply-drag-hint').waitFor({ timeout: 2000 }),
    });
    const countsOf = () =>
      page.evaluate(() => {
        const s = window.tools.quickReplyStore;
        return Object.fromEntries(s.groupList.map((g) => [g.name, s.list.filter((r) => r.groupId === g.id).length]));
      });
    await eventually('reply moved onto 空组', async () => {
      const c = await countsOf();
      return c['空组'] === 1 && c['售后'] === 1;
    }, 5000);

    // The side panel and the floating window: switched on in the dialog, a reply sent from the
    // window reaches the three phones, the window stays inside the page when dragged out, and
    // each close button turns its switch off.
    const switchOf = (text) => page.locator('.quick-reply__foot label', { hasText: text }).locator('.n-switch');
    await switchOf('吸附在侧边栏').click();
    await switchOf('打开悬浮窗口').click();
    const side = page.getByTestId('side-bar').getByTestId('quick-reply-side');
    await side.waitFor({ timeout: 5000 });
    assert.deepEqual((await side.getByTestId('reply-panel-group').allInnerTexts()).map((s) => s.trim()), (await groupNames()).map((n) => [...n].slice(0, 2).join('')));
    await page.evaluate(() => (window.storage.storage.showQuickReply = false));
    const float = page.getByTestId('quick-reply-float');
    await float.waitFor({ timeout: 5000 });
    await float.getByTestId('reply-panel-group').filter({ hasText: '默认分组（1）' }).click();
    const counts0 = await Promise.all(phones.map(async (p) => (await typed(p)).split('您好，稍等').length));
    await float.getByTestId('reply-panel-send').first().click();
    for (const [i, p] of phones.entries())
      await eventually(`reply from the floating window on ${p}`, async () => (await typed(p)).split('您好，稍等').length === counts0[i] + 1, 15000);
    await drag(page, float.getByTestId('quick-reply-float-title'), page.locator('body'), { at: 5 });
    await drag(page, float.getByTestId('quick-reply-float-edge'), float.getByTestId('quick-reply-float-title'));
    const box = await float.boundingBox();
    const viewSize = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewSize[0] + 1 && box.y + box.height <= viewSize[1] + 1, `window at ${JSON.stringify(box)}`);
    assert.equal(Math.round(box.height), 280);
    await float.getByTestId('reply-panel-close').click();
    // The driven phone's big screen floats over the side bar here: its menu covers the button.
    await side.getByTestId('reply-panel-close').dispatchEvent('click');
    await float.waitFor({ state: 'detached', timeout: 5000 });
    await side.waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => [window.storage.storage.quickReplyFixed, window.storage.storage.quickReplyFloat]), [false, false]);
    const groupOrder = await groupNames();

    // A changed combination is entered in the settings, and survives a reload.
    await blurAll(page);
    await page.keyboard.press('Control+Comma');
    const keyField = page.getByTestId('shortcut-quickReplyVisible').locator('input');
    await keyField.click();
    await page.keyboard.press('Control+J');
    await page.evaluate(() => (window.storage.storage.show_setting = false));
    await new Promise((r) => setTimeout(r, 500));
    page = await browser.page();
    await page.reload();
    await pageReady(page);
    await page.getByTestId('panel-buttons').waitFor();
    await new Promise((r) => setTimeout(r, 500));
    await blurAll(page);
    await page.keyboard.press('Control+J');
    await page.getByTestId('quick-reply-dialog').waitFor({ timeout: 5000 });
    // The dragged group order was written.
    assert.deepEqual(await page.evaluate(() => window.tools.quickReplyStore.groupList.map((g) => g.name)), groupOrder);
    await page.evaluate(() => (window.storage.storage.showQuickReply = false));

    // The panel's chosen buttons reordered by dragging in the popover, kept over a reload.
    const grid = page.getByTestId('panel-buttons');
    const gridTexts = async () => (await grid.locator('.panel-buttons__grid > button').allInnerTexts()).map((s) => s.trim());
    await page.getByTestId('panel-more').hover();
    await page.getByTestId('panel-show-quickReply').click();
    assert.deepEqual((await gridTexts()).slice(5), ['录制动作', '快捷短语', '更多功能']);
    await drag(page, page.getByTestId('panel-drag-quickReply'), page.getByTestId('panel-drag-actionRecord'), { at: 0.5 });
    await eventually('chosen buttons reordered', async () => (await gridTexts())[5] === '快捷短语', 5000);
    await page.mouse.move(5, 5);

    // The panel follows the page language.
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('language').click();
    await page.locator('.n-base-select-option', { hasText: 'English' }).click();
    await eventually('panel in English', async () => (await gridTexts())[0] === 'Settings', 5000);
    assert.deepEqual((await gridTexts()).slice(5), ['Quick replies', 'Record action', 'More']);

    assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
