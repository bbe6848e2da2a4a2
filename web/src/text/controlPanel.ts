// The control panel's buttons: the fixed ones, the pool the user picks from (kept per brand under
// "moreFunctionList:<brand>"), the run guard of a button, and "操控小屏" holding "Ctrl选中" on.
import { getClock, type Clock } from '@/operations/runner';

export const CHOSEN_KEY = 'moreFunctionList';
export const CTRL_SELECT_PREV_KEY = 'ctrlSelectPrevStatus';
export const RUN_FALLBACK_MS = 10_000;
// The warnings are panel texts too (keys under "panel."), so they follow the page language.
export const BUSY_KEY = 'busy';
export const CTRL_SELECT_LOCKED_KEY = 'ctrlSelectLocked';

export type PoolGroup = 'button' | 'behaviour' | 'display';

export interface PoolEntry {
  key: string;
  type: 'button' | 'switch';
  name: string;
  panelName?: string;
  group: PoolGroup;
  defaultHide?: boolean;
}

// The pool of this product, in the popover's order.
export const POOL: PoolEntry[] = [
  { key: 'quickReply', type: 'button', name: '快捷短语', group: 'button', defaultHide: true },
  { key: 'batchInput', type: 'button', name: '文字分发', group: 'button', defaultHide: true },
  { key: 'batchFile', type: 'button', name: '文件分发', group: 'button', defaultHide: true },
  { key: 'iphoneLockScreenLight', type: 'button', name: '一键锁屏', group: 'button' },
  { key: 'delaySync', type: 'button', name: '延迟偏移', group: 'button', defaultHide: true },
  { key: 'autoTouch', type: 'button', name: '自动滑屏', group: 'button', defaultHide: true },
  { key: 'actionRecord', type: 'button', name: '录制动作', group: 'button', defaultHide: true },
  { key: 'actionExecute', type: 'button', name: '执行动作', group: 'button', defaultHide: true },
  { key: 'deviceTaskList', type: 'button', name: '执行列表', group: 'button', defaultHide: true },
  { key: 'showGroupDevice', type: 'switch', name: '展开标签', group: 'display', defaultHide: true },
  { key: 'ctrlSelect', type: 'switch', name: 'Ctrl选中', group: 'behaviour', defaultHide: true },
  { key: 'show_device_code', type: 'switch', name: '显示编号', group: 'display', defaultHide: true },
  { key: 'showDeviceName', type: 'switch', name: '显示名称', group: 'display', defaultHide: true },
  { key: 'smallZoom', type: 'switch', name: '显示放大镜', panelName: '显放大镜', group: 'display', defaultHide: true },
  { key: 'showRemark', type: 'switch', name: '显示备注符', panelName: '显备注符', group: 'display', defaultHide: true },
];

// Keys of other product paths: stored lists may name them, the panel never shows them.
export const GATED = new Set([
  'adbCommand', 'WIFIMode', 'deviceInfoChange', 'screenLight', 'mirrorName', 'autoTask', 'shareReceive', 'shareManage',
  'mergeAuth', 'restart_adb', 'HID', 'iphone_qrcode', 'input', 'autoScreenOff', 'show_device_mode', 'showDeviceIp', 'connectionGuide',
]);

export function descKey(key: string): string {
  return `desc.${key}`;
}

export interface FixedEntry {
  key: string;
  type: 'button' | 'switch';
  name: string;
}

export function fixedButtons(hidMode = false): FixedEntry[] {
  return [
    { key: 'setting', type: 'button', name: '系统设置' },
    ...(hidMode ? [] : [{ key: 'deviceList', type: 'button' as const, name: '设备列表' }]),
    { key: 'rotate', type: 'button', name: '旋转小屏' },
    { key: 'fixedBig', type: 'switch', name: '固定大屏' },
    { key: 'smoothControl', type: 'switch', name: '操控小屏' },
  ];
}

// The panel's own texts (buttons, popover) are looked up under "panel."; they are rebuilt on a
// language change, at most once per 100 ms, so a burst of changes redraws the panel once.
export const PANEL_TEXT_KEYS = [
  ...['setting', 'deviceList', 'rotate', 'fixedBig', 'smoothControl'],
  ...POOL.map((p) => p.key),
  ...['iphoneUnlock', 'smallZoomShort', 'showRemarkShort', 'more', 'onPanel', 'inMore', 'dragSort', 'hideToMore', 'showOnPanel'],
  // Each pool entry's tooltip.
  ...POOL.map((p) => descKey(p.key)),
  BUSY_KEY,
  CTRL_SELECT_LOCKED_KEY,
];
export const REBUILD_MS = 100;

export function panelTexts(translate: (key: string) => string): Record<string, string> {
  return Object.fromEntries(PANEL_TEXT_KEYS.map((k) => [k, translate(`panel.${k}`)]));
}

// Calls `rebuild` 100 ms after the first of a burst of changes, once for the burst.
export function throttledRebuild(rebuild: () => void, clock: () => Clock = getClock): () => void {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    void clock()
      .sleep(REBUILD_MS)
      .then(() => {
        pending = false;
        rebuild();
      });
  };
}

export const defaultChosen = (): string[] => POOL.filter((p) => !p.defaultHide).map((p) => p.key);

// The stored list as keys the pool has; anything else (gated keys, old keys, garbage) is skipped.
export function chosenEntries(stored: unknown): PoolEntry[] {
  const keys = Array.isArray(stored) ? stored : defaultChosen();
  const byKey = new Map(POOL.map((p) => [p.key, p]));
  const out: PoolEntry[] = [];
  for (const k of keys) {
    if (typeof k !== 'string' || GATED.has(k)) continue;
    const p = byKey.get(k);
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function readChosen(storage: Pick<Storage, 'getItem'>, brand: string): string[] {
  try {
    const v = JSON.parse(storage.getItem(`${CHOSEN_KEY}:${brand}`) ?? 'null');
    return Array.isArray(v) ? v.filter((k): k is string => typeof k === 'string') : defaultChosen();
  } catch {
    return defaultChosen();
  }
}
export function writeChosen(storage: Pick<Storage, 'setItem'>, brand: string, keys: string[]): void {
  storage.setItem(`${CHOSEN_KEY}:${brand}`, JSON.stringify(keys));
}

export const showOnPanel = (keys: string[], key: string) => (keys.includes(key) ? keys : [...keys, key]);
export const hideFromPanel = (keys: string[], key: string) => keys.filter((k) => k !== key);
export function moveChosen(keys: string[], from: number, to: number): string[] {
  const next = [...keys];
  const [k] = next.splice(from, 1);
  if (k !== undefined) next.splice(to, 0, k);
  return next;
}

// A button's runs: a second click while the first is loading is refused with the busy warning; the
// loading mark ends when a returned promise settles, at once for a plain result, and after 10 s
// at the latest.
export class RunGuard {
  private readonly loading = new Set<string>();
  constructor(
    private readonly warn: (text: string) => void,
    private readonly clock: () => Clock = getClock,
  ) {}

  isLoading(key: string): boolean {
    return this.loading.has(key);
  }

  run(key: string, handler: () => unknown, onChange: (loading: boolean) => void = () => {}): boolean {
    if (this.loading.has(key)) {
      this.warn(BUSY_KEY);
      return false;
    }
    this.loading.add(key);
    onChange(true);
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      this.loading.delete(key);
      onChange(false);
    };
    void this.clock().sleep(RUN_FALLBACK_MS).then(end);
    let result: unknown;
    try {
      result = handler();
    } catch (error) {
      console.error(key, error);
      end();
      return true;
    }
    if (result instanceof Promise) result.then(end, end);
    else end();
    return true;
  }
}

// "操控小屏" forces "Ctrl选中" on and gives it back its earlier state when it goes off.
export interface CtrlSelectState {
  smoothControl: boolean;
  ctrlSelect: boolean;
}
// The two switches as one object over the stores that keep them.
export function linkedCtrlState(settings: { smoothControl: boolean }, state: { ctrlSelect: boolean }): CtrlSelectState {
  return {
    get smoothControl() {
      return Boolean(settings.smoothControl);
    },
    set smoothControl(v: boolean) {
      settings.smoothControl = v;
    },
    get ctrlSelect() {
      return Boolean(state.ctrlSelect);
    },
    set ctrlSelect(v: boolean) {
      state.ctrlSelect = v;
    },
  };
}

export function setSmoothControl(s: CtrlSelectState, on: boolean, storage: Pick<Storage, 'getItem' | 'setItem'>): void {
  if (on === s.smoothControl) return;
  if (on) {
    storage.setItem(CTRL_SELECT_PREV_KEY, JSON.stringify(s.ctrlSelect));
    s.ctrlSelect = true;
  } else {
    let prev: unknown;
    try {
      prev = JSON.parse(storage.getItem(CTRL_SELECT_PREV_KEY) ?? 'null');
    } catch {
      prev = null;
    }
    if (typeof prev === 'boolean') s.ctrlSelect = prev;
  }
  s.smoothControl = on;
}

// Switching "Ctrl选中": refused (warned with that panel text) while "操控小屏" is on.
export function setCtrlSelect(s: CtrlSelectState, on: boolean, warn: (text: string) => void): boolean {
  if (!on && s.smoothControl) {
    warn(CTRL_SELECT_LOCKED_KEY);
    return false;
  }
  s.ctrlSelect = on;
  return true;
}

// The phone "录制动作" records on: the first selected phone, else the first available on the wall.
export function recordTarget<T>(selected: T[], wall: T[], available: (p: T) => boolean): T | undefined {
  return selected[0] ?? wall.find(available);
}
