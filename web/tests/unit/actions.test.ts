// Recorded actions: row timing across pauses, naming, saving, renaming, deleting, the conversion
// of rows for phones of other sizes, and ".vt" export and import through the same cipher.
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { actionKeyEvents, bindActions, bindRecorder, importedAction, nextActionName, useActionStore, type LogRow, type RecordedAction } from '@/automation/actions';
import { encodeVt } from '@/automation/vt';
import { recorderHooks } from '@/wire/input';
import { loadLanguageAsync } from '@/i18n';
import { readScroll, readTouch, scrollFromFields, syntheticTouch, HOME_DOWN } from '@/wire/control';

let clock = 0;
let messages: string[];
let written: RecordedAction[][];
let deleted: unknown[][];
let saved: { text: string; name: string }[];
let settings: Record<string, boolean>;
let playing = new Set<number>();
let seed = 1;

beforeAll(() => loadLanguageAsync('zh-CN'));

beforeEach(() => {
  setActivePinia(createPinia());
  clock = 1_700_000_000_000;
  messages = [];
  written = [];
  deleted = [];
  saved = [];
  playing = new Set();
  settings = { randomDelay: true, randomOffset: false, delaySyncSwitch: true };
  bindActions({
    now: () => clock,
    random: () => ((seed = (seed * 16807) % 2147483647) / 2147483647),
    writer: { insert: async (rows) => void written.push(rows), delete: async (ids) => void deleted.push(ids) },
    success: (text) => messages.push(`ok ${text}`),
    info: (text) => messages.push(`info ${text}`),
    error: (text) => messages.push(`error ${text}`),
    isPlaying: (a) => playing.has(a.id),
    saveFile: async (text, name) => void saved.push({ text, name }),
    suspended: () => {
      const copy = { ...settings } as Record<'randomDelay' | 'randomOffset' | 'delaySyncSwitch', boolean>;
      settings = { randomDelay: false, randomOffset: false, delaySyncSwitch: false };
      return copy;
    },
    restore: (values) => (settings = { ...values }),
  });
});

const touchRow = (x: number, y: number, w: number, h: number, mode = 'mousedown') => ({
  type: 'touch' as const,
  event: syntheticTouch(x, y, { width: w, height: h }, mode as 'mousedown'),
  x: Math.floor((x / w) * 100),
  y: Math.floor((y / h) * 100),
  mode,
  width: w,
  height: h,
});

describe('recording', () => {
  it('times rows from the previous one, starts over at 0 after a pause, and suspends the random settings meanwhile', async () => {
    const store = useActionStore();
    store.addLog(touchRow(1, 1, 100, 200)); // not recording: ignored
    store.setStatus('start');
    expect(settings).toEqual({ randomDelay: false, randomOffset: false, delaySyncSwitch: false });
    store.addLog({ ...touchRow(1, 1, 100, 200), delay: 999 });
    clock += 250;
    store.addLog(touchRow(2, 2, 100, 200, 'mouseup'));
    store.setStatus('pause');
    expect(settings).toEqual({ randomDelay: true, randomOffset: false, delaySyncSwitch: true });
    clock += 60_000;
    store.addLog(touchRow(3, 3, 100, 200)); // paused: ignored
    store.setStatus('start');
    store.addLog({ type: 'buffer', eventType: 'aloneAction.event.homeDown', event: HOME_DOWN });
    clock += 40;
    store.addLog({ type: 'textComposition', text: '你好', isCtrlV: false, event: [1, 0, 0, 0, 6] });
    expect(store.logList.map((r) => r.delay)).toEqual([0, 250, 0, 40]);
    expect(store.renderLog.map((r) => r.typeName)).toEqual(['触摸-按下', '触摸-抬起', '按下“home”按钮', '文本']);
    expect(new Set(store.logList.map((r) => r.id)).size).toBe(4);

    const action = await store.stopAction({ durationSecond: 75, type: 'local' });
    expect(store.status).toBe('stop');
    expect(settings.randomDelay).toBe(true);
    expect(action).toMatchObject({ name: '动作1', duration: 290, durationSecond: 75, showSecond: '01:15', type: 'local', createTime: expect.stringMatching(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/) });
    expect(action!.id).toBeLessThan(10_000_000);
    expect(Array.isArray(action!.logList[0]!.event)).toBe(true);
    expect(written).toEqual([[action]]);
    expect(store.logList).toEqual([]);
    expect(messages).toEqual(['ok 录制完成']);
  });

  it('takes over the input path: gestures, wheel turns and keys become rows, button sequences "buffer" rows', () => {
    const store = useActionStore();
    bindRecorder(store);
    recorderHooks.record({ type: 'touch', event: [2], mode: 'mousedown' }); // waiting: kept nowhere
    store.setStatus('start');
    recorderHooks.record({ type: 'wheel', event: [3], mode: 'wheelDown', vScroll: 32767 });
    clock += 10;
    recorderHooks.buffer([
      { eventType: 'aloneAction.event.backDown', event: [4, 0], delay: 0 },
      { eventType: 'aloneAction.event.backUp', event: [4, 1], delay: 50 },
    ]);
    expect(store.logList.map(({ type, eventType, event, delay }) => [type, eventType, event, delay])).toEqual([
      ['wheel', undefined, [3], 0],
      ['buffer', 'aloneAction.event.backDown', [4, 0], 10],
      ['buffer', 'aloneAction.event.backUp', [4, 1], 0],
    ]);
    expect(store.renderLog.map((r) => r.typeName)).toEqual(['滚动-向下', '按下“返回”按钮', '抬起“返回”按钮']);
  });

  it('saves nothing when stopped without rows', async () => {
    const store = useActionStore();
    store.setStatus('start');
    expect(await store.stopAction({ durationSecond: 3, type: 'local' })).toBeUndefined();
    expect(store.status).toBe('stop');
    expect(store.actionList).toEqual([]);
    expect(written).toEqual([]);
    expect(messages).toEqual(['info 您还没有录制任何动作，此次动作不保存']);
  });

  it.each([
    [[], '动作1'],
    [['动作2', '动作3'], '动作1'],
    [['动作1', '动作2'], '动作3'],
    [['动作1', '动作2', '动作4'], '动作3'],
    [['动作1', '动作1', '动作x', '动作 2', 'a动作2'], '动作2'],
  ])('names after %j: %s', (names, next) => {
    expect(nextActionName(names, '动作')).toBe(next);
  });
});

describe('the saved list', () => {
  const stored = (id: number, name = `a${id}`): RecordedAction => ({
    id, name, createTime: '', duration: 0, durationSecond: 0, logList: [], showSecond: '', type: 'local',
  });

  it('renames to at most 20 characters and writes at once; deletes unless a running task plays it', async () => {
    const store = useActionStore();
    store.load([stored(1), stored(2), { ...stored(3), type: undefined as unknown as string, durationSecond: 5 }]);
    expect(store.actionList[2]).toMatchObject({ type: 'local', showSecond: '00:05' });
    await store.renameAction(store.actionList[0]!, '一二三四五六七八九十abcdefghijklmno');
    expect(store.actionList[0]!.name).toBe('一二三四五六七八九十abcdefghij');
    expect(written.at(-1)![0]!.name).toBe('一二三四五六七八九十abcdefghij');

    playing.add(2);
    expect(await store.deleteAction(2)).toBe(false);
    expect(messages).toEqual(['error 该动作正在执行中，无法删除']);
    expect(await store.deleteAction(77)).toBe(false);
    expect(await store.deleteAction(1)).toBe(true);
    expect(store.actionList.map((a) => a.id)).toEqual([2, 3]);
    expect(deleted).toEqual([[1]]);
  });

  it('exports the list as "动作.vt" and an import of it doubles the list with new ids', async () => {
    const store = useActionStore();
    store.setStatus('start');
    store.addLog(touchRow(10, 20, 100, 200));
    await store.stopAction({ durationSecond: 1, type: 'local' });
    store.load([...store.actionList, stored(5)]);
    await store.exportAction();
    expect(saved.map((s) => s.name)).toEqual(['动作.vt']);
    expect(await store.importText(saved[0]!.text)).toBe(2);
    expect(store.actionList).toHaveLength(4);
    const ids = store.actionList.map((a) => a.id);
    expect(new Set(ids).size).toBe(4);
    expect(store.actionList[2]).toMatchObject({ name: '动作1', logList: store.actionList[0]!.logList });
    expect(messages.at(-1)).toBe('ok 成功导入 2 条动作');
  });

  it('keeps only elements shaped like actions, and refuses files that hold none', async () => {
    const good = { name: 'n', logList: [{ type: 'wheel', event: [3, 0], delay: 5, x: 1 }] };
    const cases: [unknown, boolean][] = [
      [good, true],
      [{ ...good, name: 3 }, false],
      [{ ...good, logList: [{ type: 'wheel', event: [256], delay: 5 }] }, false],
      [{ ...good, logList: [{ type: 'swipe', event: [1], delay: 5 }] }, false],
      [{ ...good, logList: [{ type: 'touch', event: [1], delay: '5' }] }, false],
      [{ ...good, logList: [{ type: 'touch', event: [1], delay: 5, x: 'a' }] }, false],
      [{ ...good, durationSecond: Infinity }, false],
      [[good], false],
      [null, false],
    ];
    for (const [element, kept] of cases) expect(importedAction(element) !== null, JSON.stringify(element)).toBe(kept);

    const store = useActionStore();
    expect(await store.importText(await encodeVt(JSON.stringify([good, { name: 1 }])))).toBe(1);
    expect(messages.at(-1)).toBe('ok 成功导入 1 条动作');
    for (const text of [JSON.stringify({ list: [good] }), JSON.stringify([{ name: 1 }])]) {
      expect(await store.importText(await encodeVt(text))).toBe(0);
      expect(messages.at(-1)).toBe('error 导入失败');
    }
    await expect(store.importText('not a file')).rejects.toThrow();
    await expect(store.importText(await encodeVt('{'))).rejects.toThrow();
    expect(messages.at(-1)).toBe('error 导入失败');
    expect(store.actionList).toHaveLength(1);
  });
});

describe('conversion for playback', () => {
  const fill = (r: Record<string, unknown>) => r;
  const phone = { serial: 'S', width: 750, height: 1334 };

  it('moves touches to the same fractions of the phone, swapping sides for landscape recordings', () => {
    const rows = [
      { ...touchRow(585, 1266, 1170, 2532), delay: 0 },
      { ...touchRow(1266, 585, 2532, 1170, 'mousemove'), delay: 16 },
    ] as LogRow[];
    const [portrait, landscape] = actionKeyEvents(rows, phone, fill);
    expect(readTouch(portrait!.event!)).toMatchObject({ x: 375, y: 667, width: 750, height: 1334, action: 0 });
    expect(readTouch(landscape!.event!)).toMatchObject({ width: 1334, height: 750, x: 667, y: 375, action: 2 });
    expect(landscape).toMatchObject({ code: 0, serial: 'S', delay: 16 });
  });

  it('scales wheel positions but keeps the phone size unswapped; passes key, text and button bytes; leaves unknown rows out', () => {
    const wheel = scrollFromFields({ type: 3, x: 1266, y: 585, width: 2532, height: 1170, hScroll: 0, vScroll: -32767 });
    const rows = [
      { type: 'wheel', event: Array.from(wheel), delay: 3 },
      { type: 'textInput', event: [0, 0, 0, 0, 0, 29, 0, 0, 0, 0, 0, 0, 0, 0], delay: 4 },
      { type: 'keyboard', event: [9], delay: 5 },
      { type: 'buffer', event: [4, 1], delay: 6 },
    ] as LogRow[];
    const out = actionKeyEvents(rows, phone, fill);
    expect(out.map((r) => r.delay)).toEqual([3, 4, 6]);
    expect(readScroll(out[0]!.event!)).toMatchObject({ x: 667, y: 375, width: 750, height: 1334, vScroll: -32767 });
    expect(out[1]!.event).toEqual(rows[1]!.event);
    expect(out[2]!.event).toEqual([4, 1]);
  });
});
