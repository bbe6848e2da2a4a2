// Screenshots, reboot, pasteboards and text distribution over many phones.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { batchTime, ScreenshotBatcher, screenshotName } from '@/operations/screenshots';
import { columnCount, createPasteboardExport, dialogWidth, distributeColumn, joinRows, readPasteboards, rebootPhones, splitLines, textDistribution } from '@/operations/controls';
import { bindOperations, useClock, type Phone } from '@/operations/runner';
import { temps } from '@/stores/devices';
import { createMenuActions, type ActionContext, type MenuDeps } from '@/operations/menuActions';

const phone = (serial: string, sort: number, extra: Partial<Phone> = {}): Phone => ({ serial, onlySerial: serial, sort, name: `n${sort}`, status: 'online', mode: 0, ...extra });

afterEach(() => {
  bindOperations(null);
  useClock(null);
  vi.useRealTimers();
});

describe('screenshots', () => {
  it('names files by number, batch time and a four-digit random part', () => {
    const time = batchTime(new Date(2024, 4, 1, 8, 9, 10));
    expect(time).toBe('2024_05_01_08_09_10');
    expect(screenshotName(3, time, 0)).toBe('3_2024_05_01_08_09_10_1000.png');
    expect(screenshotName(12, time, 0.9999999)).toBe('12_2024_05_01_08_09_10_9999.png');
  });

  it('gathers clicks within 100 ms into one batch with one time part and the folder made first', async () => {
    vi.useFakeTimers();
    let r = 0;
    useClock({ now: () => new Date(2024, 4, 1, 8, 9, 10).getTime(), random: () => (r += 0.3) % 1, sleep: async () => {} });
    const calls: [string, Record<string, unknown>][] = [];
    const batcher = new ScreenshotBatcher(async (c, a) => {
      calls.push([c, a]);
      return c === 'plugin:path|resolve_directory' ? '/cache/app/Screenshot/temp/screenshot' : null;
    });
    const A = phone('A', 3);
    const done = Promise.all([batcher.request(A), batcher.request(A)]);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    expect(calls.map((c) => c[0])).toEqual(['plugin:path|resolve_directory', 'plugin:fs|mkdir', 'screenshot', 'screenshot']);
    const files = calls.filter((c) => c[0] === 'screenshot').map((c) => c[1].outFile as string);
    expect(files[0]).toMatch(/^\/cache\/app\/Screenshot\/temp\/screenshot\/3_2024_05_01_08_09_10_\d{4}\.png$/);
    expect(files[0]).not.toBe(files[1]);
  });
});

describe('menu actions', () => {
  const A = phone('A', 1);
  const B = phone('B', 2);
  function setup() {
    const shots: (string | undefined)[] = [];
    const messages: unknown[] = [];
    const calls: [string, Record<string, unknown>][] = [];
    const deps: MenuDeps = {
      selection: () => [A, B],
      setCurrent: () => {},
      setFlag: () => {},
      rotate: () => {},
      recording: () => false,
      restart: async () => [],
      shotToDesktop: async (p) => void shots.push(p?.serial),
      known: () => undefined,
      message: { warning: () => {}, success: (content) => void messages.push(content) },
      call: async (c, a) => void calls.push([c, a]),
    };
    const state = { locked: false, loading: false, closed: 0 };
    const ctx = (): ActionContext => ({
      phone: A,
      menu: 'rightClick',
      tagType: 'local',
      locked: state.locked,
      setLocked: (on) => (state.locked = on),
      setLoading: (on) => (state.loading = on),
      close: () => void state.closed++,
    });
    return { actions: createMenuActions(deps), shots, messages, calls, state, ctx };
  }

  it('quick screenshot clicks each reach the control targets and give one message 500 ms after the last', async () => {
    vi.useFakeTimers();
    bindOperations({ controlTargets: () => [A, B] });
    const { actions, shots, messages, state, ctx } = setup();
    actions.screenShot!(ctx());
    await vi.advanceTimersByTimeAsync(300);
    actions.screenShot!(ctx());
    await vi.advanceTimersByTimeAsync(499);
    expect(messages).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(messages).toHaveLength(1);
    expect(shots).toEqual(['A', 'B', 'A', 'B']);
    expect(state).toMatchObject({ loading: false, closed: 2 });
  });

  it('locks the selection, then unlocks it once the item is in the locked state', async () => {
    const { actions, calls, state, ctx } = setup();
    actions.iphoneLockScreen!(ctx());
    actions.iphoneLockScreen!(ctx());
    expect(calls).toEqual([
      ['lock_screen', { serial: 'A', lock: 1 }],
      ['lock_screen', { serial: 'B', lock: 1 }],
      ['lock_screen', { serial: 'A', lock: 2 }],
      ['lock_screen', { serial: 'B', lock: 2 }],
    ]);
    expect(state.locked).toBe(false);
  });
});

describe('reboot', () => {
  it('reboots only phones without a task and removes them 500 ms after the command returns', async () => {
    vi.useFakeTimers();
    bindOperations({ taskType: (p) => (p.serial === 'B' ? 'action' : undefined) });
    const asked: string[] = [];
    const removed: string[] = [];
    await rebootPhones([phone('A', 1), phone('B', 2)], (s) => removed.push(s), async (_c, a) => void asked.push(String(a.serial)));
    expect(asked).toEqual(['A']);
    expect(removed).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(removed).toEqual(['A']);
  });
});

describe('pasteboards', () => {
  it('reads rows in asked order; unreadable and empty pasteboards give empty text', async () => {
    const known = { A: phone('A', 1), B: phone('B', 12), C: phone('C', 3) } as Record<string, Phone>;
    const replies: Record<string, unknown> = { A: '{"value":"hello"}', B: 'not json', C: { value: '' } };
    const rows = await readPasteboards([known.A!, known.B!, known.C!, phone('gone', 9)], (s) => known[s], async (_c, a) => {
      const reply = replies[String(a.serial)];
      if (reply === undefined) throw 'unknown phone';
      return reply;
    });
    expect(rows.map((r) => [r.serial, r.text])).toEqual([['A', 'hello'], ['B', ''], ['C', '']]);
    expect(joinRows(rows.slice(0, 2))).toBe('01-n1：\nhello\n\n12-n12：\n');
  });

  it('export: one loading message at a time, the named phones or the selection, rows or joined text', async () => {
    const shown: string[] = [];
    const closed: string[] = [];
    const sel = [phone('A', 1), phone('B', 2)];
    const exportPasteboards = createPasteboardExport({
      selection: () => sel,
      known: (s) => sel.find((p) => p.serial === s),
      loading: (text) => {
        shown.push(text);
        return { destroy: () => closed.push(text) };
      },
      call: async (_c, a) => ({ value: `pb-${String(a.serial)}` }),
    });
    const results: unknown[] = [];
    expect(await exportPasteboards({ onOk: (r) => results.push(r) })).toBe(true);
    expect(await exportPasteboards({ deviceArray: [sel[1]!], type: 'array', onOk: (r) => results.push(r) })).toBe(true);
    expect(shown).toEqual(['正在获取 2 个手机粘贴板...', '正在获取 1 个手机粘贴板...']);
    expect(closed).toEqual(shown);
    expect(results[0]).toBe('01-n1：\npb-A\n\n02-n2：\npb-B');
    expect(results[1]).toEqual([{ sort: 2, name: 'n2', serial: 'B', text: 'pb-B' }]);
    sel.length = 0;
    expect(await exportPasteboards({ onOk: () => results.push('none') })).toBe(false);
    expect(results).toHaveLength(2);
  });

  it('skips a write to a phone whose pasteboard is being written', async () => {
    let release!: () => void;
    const calls: string[] = [];
    const call = async (_c: string, a: Record<string, unknown>) => {
      calls.push(String(a.text));
      await new Promise<void>((r) => (release = r));
    };
    const P = phone('busy', 1);
    const first = textDistribution(P, 'one', false, () => {}, call);
    await textDistribution(P, 'two', false, () => {}, call);
    release();
    await first;
    expect(calls).toEqual(['one']);
    expect(temps.busy?.notAllowed).toBe(false);
  });
});

describe('text distribution', () => {
  it.each([
    ['a----b\nc\n\nd----e----f', '----', false, [['a', 'b'], ['c'], ['d', 'e', 'f']], false],
    ['ab\ncd', '', false, [['a', 'b'], ['c', 'd']], false],
    ['a1b22c', '\\d+', true, [['a', 'b', 'c']], false],
    ['a(b', '(', true, [['a(b']], true],
    ['a,b', '', true, [['a,b']], false],
  ])('%j split by %j (regex %s)', (content, sep, reg, lines, invalid) => {
    expect(splitLines(content, sep, reg)).toEqual({ lines, invalid });
  });

  it('column 2 of a----b, c, d----e----f writes b to phone 1 and e to phone 3', () => {
    const { lines } = splitLines('a----b\nc\nd----e----f', '----', false);
    expect(columnCount(lines)).toBe(3);
    expect(dialogWidth(3)).toBe(250 * 3 + 24 + 45);
    expect(dialogWidth(1)).toBe(460);
    const sent: string[] = [];
    const count = distributeColumn(lines, 1, [phone('P1', 1), phone('P2', 2), phone('P3', 3)], (p, part) => sent.push(`${p.serial}:${part}`));
    expect(sent).toEqual(['P1:b', 'P3:e']);
    expect(count).toBe(2);
  });

  it('stops at the first line without a phone and skips busy or unavailable phones', () => {
    bindOperations({ taskType: (p) => (p.serial === 'P2' ? 'action' : p.serial === 'P3' ? 'autoTouch' : undefined) });
    const { lines } = splitLines('1\n2\n3\n4\n5', '----', false);
    const sent: string[] = [];
    const phones = [phone('P1', 1, { hide: true }), phone('P2', 2), phone('P3', 3)];
    expect(distributeColumn(lines, 0, phones, (p, part) => sent.push(`${p.serial}:${part}`))).toBe(1);
    expect(sent).toEqual(['P3:3']);
  });
});
