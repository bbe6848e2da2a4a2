// The control panel: the default chosen list, stored lists with gated and unknown keys, the run
// guard and its 10 s fallback, "Ctrl选中" held on while "操控小屏" is on, and the panel's texts,
// tooltips and warnings in both languages.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  BUSY_KEY,
  chosenEntries,
  descKey,
  CTRL_SELECT_LOCKED_KEY,
  fixedButtons,
  hideFromPanel,
  moveChosen,
  PANEL_TEXT_KEYS,
  panelTexts,
  POOL,
  readChosen,
  recordTarget,
  RunGuard,
  setCtrlSelect,
  setSmoothControl,
  showOnPanel,
  throttledRebuild,
  writeChosen,
} from '@/text/controlPanel';
import zhCN from '@/i18n/locales/zh-CN';
import en from '@/i18n/locales/en';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('chosen buttons', () => {
  it('a first start shows the five fixed buttons and 一键锁屏', () => {
    expect(fixedButtons().map((b) => b.name)).toEqual(['系统设置', '设备列表', '旋转小屏', '固定大屏', '操控小屏']);
    expect(fixedButtons(true).map((b) => b.key)).not.toContain('deviceList');
    expect(chosenEntries(readChosen(localStorage, 'b1')).map((p) => p.name)).toEqual(['一键锁屏']);
  });

  it('skips gated, unknown, repeated and non-text keys of a stored list, keeping the order', () => {
    expect(chosenEntries(['ctrlSelect', 'HID', 'gone', 'quickReply', 'ctrlSelect', 7, 'connectionGuide']).map((p) => p.key)).toEqual(['ctrlSelect', 'quickReply']);
  });

  it('a removed button stays removed for that brand only', () => {
    writeChosen(localStorage, 'b1', hideFromPanel(readChosen(localStorage, 'b1'), 'iphoneLockScreenLight'));
    expect(readChosen(localStorage, 'b1')).toEqual([]);
    expect(readChosen(localStorage, 'b2')).toEqual(['iphoneLockScreenLight']);
    localStorage.setItem('moreFunctionList:b3', '{not json');
    expect(readChosen(localStorage, 'b3')).toEqual(['iphoneLockScreenLight']);
    const keys = showOnPanel(showOnPanel(['a'], 'b'), 'b');
    expect(keys).toEqual(['a', 'b']);
    expect(moveChosen(['a', 'b', 'c'], 2, 0)).toEqual(['c', 'a', 'b']);
  });

  it('录制动作 records on the first selected phone, else the first available one, else none', () => {
    const ok = (p: string) => !p.startsWith('off');
    expect(recordTarget(['s1', 's2'], ['w1'], ok)).toBe('s1');
    expect(recordTarget([], ['off1', 'w2'], ok)).toBe('w2');
    expect(recordTarget([], ['off1'], ok)).toBeUndefined();
  });
});

describe('running a button', () => {
  it('refuses a second run while loading; a promise ends the mark when it settles', async () => {
    const warned: string[] = [];
    const guard = new RunGuard((t) => warned.push(t));
    let finish!: () => void;
    const marks: boolean[] = [];
    expect(guard.run('x', () => new Promise<void>((r) => (finish = r)), (l) => marks.push(l))).toBe(true);
    let ran = 0;
    expect(guard.run('x', () => ran++)).toBe(false);
    expect(warned).toEqual([BUSY_KEY]);
    expect(ran).toBe(0);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(marks).toEqual([true, false]);
    expect(guard.run('x', () => ran++)).toBe(true);
    expect(ran).toBe(1);
    expect(guard.isLoading('x')).toBe(false);
  });

  it('a promise that never settles frees the button after 10 s; a throwing handler at once', async () => {
    const guard = new RunGuard(() => {});
    guard.run('y', () => new Promise(() => {}));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(guard.isLoading('y')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(guard.isLoading('y')).toBe(false);
    guard.run('z', () => {
      throw new Error('broken');
    });
    expect(guard.isLoading('z')).toBe(false);
  });
});

describe('Ctrl选中 under 操控小屏', () => {
  it('is forced on and held while 操控小屏 is on, and gets its earlier state back after', () => {
    const warned: string[] = [];
    const s = { smoothControl: false, ctrlSelect: false };
    setSmoothControl(s, true, localStorage);
    expect(s).toEqual({ smoothControl: true, ctrlSelect: true });
    expect(setCtrlSelect(s, false, (t) => warned.push(t))).toBe(false);
    expect(warned).toEqual([CTRL_SELECT_LOCKED_KEY]);
    expect(s.ctrlSelect).toBe(true);
    setSmoothControl(s, false, localStorage);
    expect(s).toEqual({ smoothControl: false, ctrlSelect: false });
    expect(setCtrlSelect(s, true, () => {})).toBe(true);
    setSmoothControl(s, true, localStorage);
    setSmoothControl(s, false, localStorage);
    expect(s.ctrlSelect).toBe(true);
  });
});

describe('panel texts in the page language', () => {
  const lookup = (table: unknown) => (key: string) =>
    key.split('.').reduce<unknown>((n, k) => (n as Record<string, unknown> | undefined)?.[k], table) as string | undefined;

  it('every button and popover text exists in Chinese and English; the Chinese ones are the pool names', () => {
    const zh = panelTexts((k) => lookup(zhCN)(k) ?? `missing ${k}`);
    const english = panelTexts((k) => lookup(en)(k) ?? `missing ${k}`);
    for (const k of PANEL_TEXT_KEYS) {
      expect(zh[k], k).not.toMatch(/^missing/);
      expect(english[k], k).not.toMatch(/^missing/);
    }
    expect(fixedButtons().map((b) => zh[b.key])).toEqual(fixedButtons().map((b) => b.name));
    for (const p of POOL) {
      expect(zh[p.key]).toBe(p.name);
      if (p.panelName) expect(zh[`${p.key}Short`]).toBe(p.panelName);
      expect(english[descKey(p.key)], p.key).not.toBe(english[p.key]);
    }
    expect([zh[BUSY_KEY], zh[CTRL_SELECT_LOCKED_KEY]]).toEqual(['正在执行中，请稍后再试', '操控小屏开启时，无法关闭 Ctrl 选中']);
  });

  it('a burst of language changes rebuilds once, 100 ms after the first', async () => {
    let rebuilt = 0;
    const changed = throttledRebuild(() => rebuilt++);
    changed();
    await vi.advanceTimersByTimeAsync(60);
    changed();
    await vi.advanceTimersByTimeAsync(39);
    expect(rebuilt).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(rebuilt).toBe(1);
    changed();
    await vi.advanceTimersByTimeAsync(100);
    expect(rebuilt).toBe(2);
  });
});
