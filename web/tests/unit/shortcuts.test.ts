// Key combinations: entering one (modifiers, digits, F keys, numpad), conflicts, the stored list
// across a reload, reset, and the registry that acts 300 ms after a change and only when allowed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keysOf, replyRowName, ShortcutRegistry, STORE_KEY, writableFocused, type ShortcutRow } from '@/text/shortcuts';

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m };
}

const press = (key: string, keyCode: number, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}, code?: string) => ({
  key,
  keyCode,
  code,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

function rig(storage = memoryStorage(), replies: ShortcutRow[] = []) {
  const ran: string[] = [];
  const warned: string[] = [];
  let may = true;
  const actions = Object.fromEntries(['smallControl', 'quickReplyVisible', 'openSetting', 'forcePaste', 'mockCtrlV'].map((n) => [n, () => ran.push(n)]));
  const reg = new ShortcutRegistry({ storage, replyRows: () => replies, actions, warn: (t) => warned.push(t), mayAct: () => may });
  reg.load();
  return { reg, ran, warned, storage, allow: (on: boolean) => (may = on) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('entering a combination', () => {
  it.each([
    ['Shift+1', press('!', 49, { shiftKey: true }, 'Digit1'), ['shift', '1']],
    ['a bare 1', press('1', 49, {}, 'Digit1'), undefined],
    ['a bare k', press('k', 75), undefined],
    ['F5 alone', press('F5', 116, {}, 'F5'), ['F5']],
    ['Ctrl+Alt+F12', press('F12', 123, { ctrlKey: true, altKey: true }, 'F12'), ['ctrl', 'alt', 'F12']],
    ['Ctrl+numpad 3', press('3', 99, { ctrlKey: true }, 'Numpad3'), ['ctrl', '3']],
    ['Ctrl+numpad *', press('*', 106, { ctrlKey: true }, 'NumpadMultiply'), ['ctrl', '*']],
    ['Ctrl+Shift+K', press('K', 75, { ctrlKey: true, shiftKey: true }), ['ctrl', 'shift', 'k']],
    ['Ctrl+,', press(',', 188, { ctrlKey: true }, 'Comma'), ['ctrl', ',']],
    ['Meta+Enter', press('Enter', 13, { metaKey: true }, 'Enter'), ['meta', 'enter']],
    ['Ctrl alone', press('Control', 17, { ctrlKey: true }, 'ControlLeft'), undefined],
  ])('%s', (_n, e, want) => {
    expect(keysOf(e)).toEqual(want);
  });

  it('warns when another row has the keys and keeps the old ones; hidden rows count; a free one is taken', async () => {
    const { reg, warned } = rig();
    expect(reg.enterKey('openSetting', press('s', 83, { ctrlKey: true }))).toBeUndefined();
    expect(reg.enterKey('openSetting', press('d', 68, { ctrlKey: true }))).toBeUndefined();
    expect(warned).toEqual(['fun.smoothControl', 'shortcut.forcePaste']);
    expect(reg.find('openSetting')!.key).toEqual(['ctrl', ',']);
    // Its own keys are no conflict; a key release completes nothing.
    expect(reg.enterKey('openSetting', { ...press('o', 79, { ctrlKey: true }), type: 'keyup' })).toBeUndefined();
    expect(reg.enterKey('openSetting', press('o', 79, { ctrlKey: true }))).toEqual(['ctrl', 'o']);
  });
});

describe('the stored list and the registry', () => {
  it('binds 300 ms after the last change: the old combination stops, the new one acts', async () => {
    const { reg, ran } = rig();
    const ctrlK = press('k', 75, { ctrlKey: true });
    const ctrlJ = press('j', 74, { ctrlKey: true });
    vi.advanceTimersByTime(300);
    expect(reg.handle(ctrlK)).toBe(true);
    reg.setKeys('quickReplyVisible', ['ctrl', 'j']);
    vi.advanceTimersByTime(299);
    expect(reg.handle(ctrlJ)).toBe(false);
    expect(reg.handle(ctrlK)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(reg.handle(ctrlK)).toBe(false);
    expect(reg.handle(ctrlJ)).toBe(true);
    expect(ran).toEqual(['quickReplyVisible', 'quickReplyVisible', 'quickReplyVisible']);
  });

  it('acts only when allowed and not while a combination is entered; hidden rows do nothing', () => {
    const { reg, ran, allow } = rig();
    vi.advanceTimersByTime(300);
    const ctrlS = press('s', 83, { ctrlKey: true });
    allow(false);
    expect(reg.handle(ctrlS)).toBe(false);
    allow(true);
    reg.entering = true;
    expect(reg.handle(ctrlS)).toBe(false);
    reg.entering = false;
    expect(reg.handle(press('d', 68, { ctrlKey: true }))).toBe(false);
    expect(reg.handle(ctrlS)).toBe(true);
    expect(ran).toEqual(['smallControl']);
  });

  it('a changed combination survives a reload; reset restores defaults and keeps quick-reply keys', () => {
    const sent: number[] = [];
    const reply = (key: string[]): ShortcutRow => ({ type: 'row', name: replyRowName(7), title: 'quickReply.title', key, edit: true, show: false, handler: () => sent.push(7) });
    const storage = memoryStorage();
    const first = rig(storage, [reply(['ctrl', '1'])]);
    first.reg.setKeys('openSetting', ['ctrl', 'o']);
    first.reg.setKeys(replyRowName(7), ['ctrl', '5']);
    vi.advanceTimersByTime(300);
    const stored = JSON.parse(storage.map.get(STORE_KEY)!) as ShortcutRow[];
    expect(stored.find((r) => r.name === 'openSetting')!.key).toEqual(['ctrl', 'o']);
    expect(stored.every((r) => !('handler' in r))).toBe(true);

    // A stored row no longer in the list and a garbled entry are ignored.
    storage.setItem(STORE_KEY, JSON.stringify([...stored, { type: 'row', name: 'gone', key: ['ctrl', 'g'] }, null]));
    const again = rig(storage, [reply(['ctrl', '1'])]);
    vi.advanceTimersByTime(300);
    expect(again.reg.find('openSetting')!.key).toEqual(['ctrl', 'o']);
    expect(again.reg.handle(press('o', 79, { ctrlKey: true }))).toBe(true);
    expect(again.reg.handle(press('5', 53, { ctrlKey: true }, 'Digit5'))).toBe(true);
    expect(sent).toEqual([7]);
    expect(again.reg.boundCombos()).toContain('ctrl+5');

    again.reg.reset();
    expect(again.reg.find('openSetting')!.key).toEqual(['ctrl', ',']);
    expect(again.reg.find(replyRowName(7))!.key).toEqual(['ctrl', '5']);
  });

  it('unbinds the combination of a removed quick reply', () => {
    const { reg } = rig(memoryStorage(), [{ type: 'row', name: replyRowName(1), title: 't', key: ['ctrl', '1'], edit: true, show: false, handler: () => {} }]);
    vi.advanceTimersByTime(300);
    expect(reg.handle(press('1', 49, { ctrlKey: true }, 'Digit1'))).toBe(true);
    reg.setReplyRows([]);
    vi.advanceTimersByTime(300);
    expect(reg.handle(press('1', 49, { ctrlKey: true }, 'Digit1'))).toBe(false);
  });

  it('counts read-only fields and buttons as not writable', () => {
    const ta = document.createElement('textarea');
    const input = document.createElement('input');
    const box = document.createElement('input');
    box.type = 'checkbox';
    document.body.append(ta);
    expect(writableFocused(ta)).toBe(true);
    ta.readOnly = true;
    expect([writableFocused(ta), writableFocused(input), writableFocused(box), writableFocused(null)]).toEqual([false, true, false, false]);
  });
});
