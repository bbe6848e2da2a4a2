// The text path: what the phone text field receives is typing, composed text or a paste; pastes
// reach phones through paste_text or the dialog; Enter after a paste; Ctrl+C from a phone; quick
// replies staggered over the targets.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { classify, globalClipboardRows, TextPath, textBytes, type TextPathContext } from '@/text/textPath';
import { useClock, type Phone } from '@/operations/runner';

const phone = (serial: string, sort = 1): Phone => ({ serial, onlySerial: serial, sort, name: serial, status: 'online', mode: 0 }) as Phone;
const A = phone('A', 1);
const B = phone('B', 2);
const C = phone('C', 3);

function rig(over: Partial<TextPathContext> = {}) {
  const log: unknown[][] = [];
  const flags: Record<string, Record<string, unknown>> = {};
  const ctx: TextPathContext = {
    selected: () => [A, B],
    controlPhone: () => A,
    targets: () => [A, B],
    hasSmallView: () => true,
    runsStartedAction: () => false,
    taskRunning: () => false,
    flags: (p) => (flags[p.serial] ??= {}),
    call: async (command, args) => {
      log.push([command, args, Date.now()]);
      return command === 'pull_pasteboard' ? { value: 'from phone' } : 0;
    },
    emit: (name, payload) => log.push(['emit', name, (payload as { isKeyCharacter?: boolean })?.isKeyCharacter, Date.now()]),
    tooLong: () => log.push(['tooLong']),
    openPasteDialog: () => log.push(['dialog']),
    sendComposed: (_bytes, text) => log.push(['composed', text]),
    sendText: (p) => log.push(['text', p.serial, Date.now()]),
    quickReplyDelay: () => ({ staggerMs: 0, random: false, range: [200, 2000] }),
    enterWait: () => 1000,
    textSelected: () => false,
    listShown: () => true,
    writeClipboard: async (text) => log.push(['clipboard', text]),
    ...over,
  };
  return { path: new TextPath(ctx), log, flags };
}

const key = (k: string, init: KeyboardEventInit = {}) => new KeyboardEvent('keydown', { key: k, code: k.length === 1 ? `Key${k.toUpperCase()}` : k, ...init });

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  useClock({ now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)), random: () => 0.5 });
});
afterEach(() => {
  useClock(null);
  vi.useRealTimers();
});

describe('classification', () => {
  const base = { now: 10_000, lastCtrlVAt: -Infinity, lastKeyAt: 9_990, lastKey: 'a' };
  it.each([
    ['a just typed', 'a', {}, 'key'],
    ['你好 from an input method', '你好', {}, 'composed'],
    ['full-width punctuation', '，', {}, 'composed'],
    ['text with a space', 'a b', {}, 'composed'],
    ['the input method\'s Process key', 'ab', { lastKey: 'Process' }, 'composed'],
    ['no key in the last 100 ms', 'a', { lastKeyAt: 9_900 }, 'composed'],
    ['a key 99 ms ago', 'a', { lastKeyAt: 9_901 }, 'key'],
    ['forced', 'a', { forciblyChina: true }, 'composed'],
    ['Ctrl+V 299 ms ago', '你好', { lastCtrlVAt: 9_701 }, 'paste'],
    ['Ctrl+V 300 ms ago', 'a', { lastCtrlVAt: 9_700 }, 'key'],
  ])('%s', (_name, text, over, want) => {
    expect(classify(text, { ...base, ...over })).toBe(want);
  });

  it('hands typed a back to the keyboard path as a key character and sends 你好 as one text message', async () => {
    const { path, log } = rig();
    let cleared = 0;
    path.keyDown(key('a'));
    expect(await path.onText('a', () => cleared++)).toBe('key');
    path.keyDown(key('Process', { code: 'KeyN' }));
    vi.advanceTimersByTime(30);
    expect(await path.onText('你好', () => cleared++)).toBe('composed');
    expect(await path.onText('')).toBeUndefined();
    expect(cleared).toBe(2);
    expect(log.map((l) => l.slice(0, 3))).toEqual([['emit', 'inputKeyborad', true], ['composed', '你好']]);
    expect(Array.from(textBytes('你好'))).toEqual([1, 0, 0, 0, 6, 0xe4, 0xbd, 0xa0, 0xe5, 0xa5, 0xbd]);
  });

  it('sends composed text only from the driven phone, and nothing for a lone space or line feed', async () => {
    const off = rig({ controlPhone: () => C });
    await off.path.deliver('你好', false);
    expect(off.log).toEqual([]);
    const { path, log } = rig();
    await path.deliver(' ', false);
    await path.deliver('\n', true);
    expect(log).toEqual([]);
  });
});

describe('pastes', () => {
  const paste = async (path: TextPath, text: string) => {
    path.keyDown(key('v', { ctrlKey: true }));
    vi.advanceTimersByTime(20);
    return path.onText(text);
  };

  it('50 characters go to each selected phone through paste_text; 51 open the dialog with the warning', async () => {
    const { path, log } = rig();
    expect(await paste(path, 'x'.repeat(50))).toBe('paste');
    expect(log.map((l) => [l[0], (l[1] as { serial?: string }).serial])).toEqual([['paste_text', 'A'], ['paste_text', 'B']]);
    log.length = 0;
    await paste(path, 'y'.repeat(51));
    expect(log).toEqual([['tooLong'], ['dialog']]);
  });

  it('51 characters pasted within 300 ms of the window changing focus go to paste_text', async () => {
    const { path, log } = rig();
    path.focusChanged();
    vi.advanceTimersByTime(250);
    await paste(path, 'z'.repeat(51));
    expect(log.map((l) => l[0])).toEqual(['paste_text', 'paste_text']);
  });

  it('drops text for a phone whose paste is still running, and skips phones without a view or with a started action', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const calls: string[] = [];
    const { path } = rig({
      selected: () => [A, B, C],
      hasSmallView: (s) => s !== 'C',
      runsStartedAction: (p) => p.serial === 'B',
      call: async (_c, args) => {
        calls.push(args.message as string);
        await slow;
      },
    });
    const first = paste(path, 'one');
    await vi.advanceTimersByTimeAsync(0);
    await paste(path, 'two');
    release();
    await first;
    expect(calls).toEqual(['one']);
    await paste(path, 'three');
    expect(calls).toEqual(['one', 'three']);
  });

  it('sends Enter pressed within 500 ms of Ctrl+V again after the stored wait', async () => {
    const { path, log } = rig();
    path.keyDown(key('v', { ctrlKey: true }));
    vi.advanceTimersByTime(499);
    path.keyDown(key('Enter'));
    const pressedAt = Date.now();
    await vi.advanceTimersByTimeAsync(999);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual([['emit', 'inputKeyborad', true, pressedAt + 1000]]);
    log.length = 0;
    vi.advanceTimersByTime(600);
    path.keyDown(key('v', { ctrlKey: true }));
    vi.advanceTimersByTime(500);
    path.keyDown(key('Enter'));
    await vi.advanceTimersByTimeAsync(2000);
    expect(log).toEqual([]);
  });
});

describe('Ctrl+C on a phone', () => {
  it('copies the first target phone\'s pasteboard to the PC clipboard', async () => {
    const { path, log } = rig();
    const e = key('c', { ctrlKey: true, cancelable: true });
    expect(await path.copyFromPhone(e)).toBe('from phone');
    expect(e.defaultPrevented).toBe(true);
    expect(log.map((l) => l[0])).toEqual(['copy', 'pull_pasteboard', 'clipboard']);
  });

  it('leaves the copy to the page while text is selected in it; an empty pasteboard writes nothing', async () => {
    const selected = rig({ textSelected: () => true });
    const e = key('c', { ctrlKey: true, cancelable: true });
    expect(await selected.path.copyFromPhone(e)).toBeUndefined();
    expect(e.defaultPrevented).toBe(false);
    expect(selected.log).toEqual([]);
    const empty = rig({ call: async (c) => (c === 'pull_pasteboard' ? { value: '' } : 0) });
    await empty.path.copyFromPhone(key('c', { ctrlKey: true }));
    expect(empty.log).toEqual([]);
  });
});

describe('quick replies to many phones', () => {
  it('staggered at 2 s, three targets get the text at 0, 2 and 4 s', async () => {
    const { path, log } = rig({ targets: () => [A, B, C], quickReplyDelay: () => ({ staggerMs: 2000, random: false, range: [200, 2000] }) });
    const t0 = Date.now();
    const done = path.sendQuickReply('hi');
    await vi.advanceTimersByTimeAsync(4000);
    await done;
    expect(log.map((l) => [l[1], (l[2] as number) - t0])).toEqual([['A', 0], ['B', 2000], ['C', 4000]]);
  });

  it('with random delay every target but the first waits within the range; busy and viewless phones are skipped', async () => {
    const { path, log } = rig({
      targets: () => [],
      selected: () => [A, B, C, phone('D', 4)],
      taskRunning: (p) => p.serial === 'B',
      hasSmallView: (s) => s !== 'D',
      quickReplyDelay: () => ({ staggerMs: 0, random: true, range: [200, 2000] }),
    });
    const t0 = Date.now();
    const done = path.sendQuickReply('hi');
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    // random() is 0.5: 200 + floor(0.5 × 1801) = 1100.
    expect(log.map((l) => [l[1], (l[2] as number) - t0])).toEqual([['A', 0], ['C', 1100]]);
  });
});

describe('the shared clipboard for the Open API', () => {
  it('answers one row per known phone in number order, the selected phones without a list', async () => {
    const phones = [phone('S3', 3), phone('S1', 1)];
    const known = (k: string) => phones.find((p) => p.serial === k);
    const call = async (_c: string, args: Record<string, unknown>) => ({ value: `text of ${args.serial}` });
    const rows = await globalClipboardRows(['S3', 'nobody', 'S1', 'S3'], known, () => [], call);
    expect(rows).toEqual([
      { sort: 1, name: 'S1', serial: 'S1', text: 'text of S1' },
      { sort: 3, name: 'S3', serial: 'S3', text: 'text of S3' },
    ]);
    expect((await globalClipboardRows(undefined, known, () => [phones[0]!], call)).map((r) => r.serial)).toEqual(['S3']);
    expect(await globalClipboardRows([], known, () => [], call)).toEqual([]);
  });
});
