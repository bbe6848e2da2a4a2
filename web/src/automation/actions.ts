// Recorded actions: the recording itself (rows timed against each other), the saved list in the
// table `actionList`, naming, deleting, ".vt" export and import, and the conversion of an action's
// rows into the KeyEvent list that the program replays on one phone. Clock, randomness, table and
// messages are injectable so the rules can be tested without a page.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import { readScroll, readTouch, scrollFromFields, touchFromFields } from '@/wire/control';
import { sendKeyEvent, type KeyEvent } from '@/wire/channel';
import { recorderHooks } from '@/wire/input';
import { decodeVt, encodeVt } from './vt';
import { t } from '@/i18n';
import { pageBus } from '@/utils/emitter';

export type RowType = 'touch' | 'wheel' | 'textInput' | 'textComposition' | 'buffer';
export const ROW_TYPES: readonly RowType[] = ['touch', 'wheel', 'textInput', 'textComposition', 'buffer'];

export interface LogRow {
  id: number;
  type: RowType | string;
  event: number[] | Uint8Array;
  delay: number;
  x?: number;
  y?: number;
  mode?: string;
  width?: number;
  height?: number;
  hScroll?: number;
  vScroll?: number;
  key?: string;
  text?: string;
  isCtrlV?: boolean;
  eventType?: string;
  [extra: string]: unknown;
}

export interface RecordedAction {
  id: number;
  name: string;
  createTime: string;
  duration: number;
  durationSecond: number;
  logList: LogRow[];
  showSecond: string;
  type: 'local' | 'virtual' | string;
}

export type RecordingStatus = 'waiting' | 'start' | 'pause' | 'stop';

// What the store reads from the rest of the page; tests give their own.
export interface ActionContext {
  now: () => number;
  random: () => number;
  writer: { insert(rows: RecordedAction[]): Promise<void>; delete(ids: unknown[]): Promise<void> } | null;
  success: (text: string) => void;
  info: (text: string) => void;
  error: (text: string) => void;
  // The action is played by a running scheduler task (deletion refused).
  isPlaying: (action: RecordedAction) => boolean;
  saveFile: (text: string, name: string) => Promise<unknown>;
  // The settings that recording suspends.
  suspended: () => Record<'randomDelay' | 'randomOffset' | 'delaySyncSwitch', boolean> | null;
  restore: (values: Record<'randomDelay' | 'randomOffset' | 'delaySyncSwitch', boolean>) => void;
}

export const actionContext: ActionContext = {
  now: () => Date.now(),
  random: Math.random,
  writer: null,
  success: (text) => console.info(text),
  info: (text) => console.info(text),
  error: (text) => console.error(text),
  isPlaying: () => false,
  saveFile: async () => undefined,
  suspended: () => null,
  restore: () => {},
};

export function bindActions(ctx: Partial<ActionContext>): void {
  Object.assign(actionContext, ctx);
}

const randomBelow = (n: number) => Math.floor(actionContext.random() * n);
const pad = (n: number) => String(n).padStart(2, '0');

export function localTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function showSecond(durationSecond: number): string {
  const s = Math.max(0, Math.floor(Number(durationSecond) || 0));
  return s === 0 ? '' : `${pad(Math.floor(s / 60))}:${pad(s % 60)}`;
}

// "动作" and the first free number: the one after the first run of used numbers starting at 1.
export function nextActionName(names: readonly string[], prefix = t('fun.actionNewName')): string {
  const used = new Set<number>();
  for (const name of names) {
    if (!name.startsWith(prefix)) continue;
    const rest = name.slice(prefix.length);
    if (/^\d+$/.test(rest)) used.add(Number(rest));
  }
  let n = 1;
  while (used.has(n)) n++;
  return `${prefix}${n}`;
}

// The display name of a row, first match wins.
export function typeName(row: Pick<LogRow, 'type' | 'mode' | 'eventType'>): string {
  if (row.type === 'buffer' && row.eventType) return t(row.eventType);
  const byMode: Record<string, string> = {
    mousedown: '触摸-按下',
    mousemove: '触摸-移动',
    mouseup: '触摸-抬起',
    wheelUp: '滚动-向上',
    wheelDown: '滚动-向下',
  };
  if (row.mode && byMode[row.mode]) return byMode[row.mode]!;
  const byType: Record<string, string> = { wheel: '滚动', textComposition: '文本', textInput: '文本', keyboard: '键盘', touch: '触摸' };
  return byType[row.type] ?? String(row.type);
}

const isByteList = (v: unknown): v is number[] =>
  Array.isArray(v) && v.every((b) => typeof b === 'number' && Number.isInteger(b) && b >= 0 && b <= 255);
const isNum = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
const optionalNum = (v: unknown) => v === undefined || isNum(v);

// A row read from a file: a known type, its bytes 0–255, numbers where numbers belong.
function isRow(v: unknown): v is LogRow {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  if (!ROW_TYPES.includes(r.type as RowType) || !isByteList(r.event) || !isNum(r.delay) || (r.delay as number) < 0) return false;
  return ['x', 'y', 'width', 'height', 'hScroll', 'vScroll', 'id'].every((k) => optionalNum(r[k]));
}

// An imported element shaped like an action, or null.
export function importedAction(v: unknown): RecordedAction | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const a = v as Record<string, unknown>;
  if (typeof a.name !== 'string' || !Array.isArray(a.logList) || !a.logList.every(isRow)) return null;
  if (!optionalNum(a.duration) || !optionalNum(a.durationSecond)) return null;
  const rows = (a.logList as LogRow[]).map((r) => ({ ...r, event: Array.from(r.event) }));
  const durationSecond = Math.max(0, Math.floor((a.durationSecond as number | undefined) ?? 0));
  return {
    id: 0,
    name: a.name,
    createTime: typeof a.createTime === 'string' ? a.createTime : '',
    duration: (a.duration as number | undefined) ?? rows.reduce((s, r) => s + r.delay, 0),
    durationSecond,
    logList: rows,
    showSecond: showSecond(durationSecond),
    type: a.type === 'virtual' ? 'virtual' : 'local',
  };
}

// Each row becomes a KeyEvent for the phone with its delay; touches and wheel turns are moved to
// the same fractions of the phone's screen. A row of unknown type is logged and left out: one
// empty record would make the program refuse the whole list.
export function actionKeyEvents(
  rows: readonly LogRow[],
  phone: { serial: string; width: number; height: number },
  fill: (record: KeyEvent) => KeyEvent = (r) => sendKeyEvent(r, false),
): KeyEvent[] {
  const Dw = Number(phone.width);
  const Dh = Number(phone.height);
  const out: KeyEvent[] = [];
  for (const row of rows) {
    let bytes: number[];
    if (row.type === 'touch' || row.type === 'wheel') {
      const touch = row.type === 'touch';
      const m = touch ? readTouch(row.event) : readScroll(row.event);
      const rw = m.width || Number(row.width);
      const rh = m.height || Number(row.height);
      const [P, Q] = rw < rh ? [Dw, Dh] : [Dh, Dw];
      const x = Math.trunc((m.x / rw) * P);
      const y = Math.trunc((m.y / rh) * Q);
      bytes = touch
        ? Array.from(touchFromFields({ ...(m as ReturnType<typeof readTouch>), x, y, width: P, height: Q }))
        : Array.from(scrollFromFields({ ...(m as ReturnType<typeof readScroll>), x, y, width: Dw, height: Dh }));
    } else if (row.type === 'textComposition' || row.type === 'textInput' || row.type === 'buffer') {
      bytes = Array.from(row.event);
    } else {
      console.warn('播放动作 未知类型', row.type);
      continue;
    }
    out.push(fill({ code: 0, serial: phone.serial, delay: Number(row.delay) || 0, event: bytes }));
  }
  return out;
}

export const useActionStore = defineStore('actionRecord', () => {
  const status = ref<RecordingStatus>('waiting');
  const logList = shallowRef<LogRow[]>([]);
  const actionList = ref<RecordedAction[]>([]);
  const isReadFinished = ref(false);
  let lastRowAt = 0;
  let savedSettings: ReturnType<ActionContext['suspended']> = null;

  const renderLog = computed(() => logList.value.map((row) => ({ ...row, typeName: typeName(row) })));

  function setStatus(next: RecordingStatus): void {
    const previous = status.value;
    status.value = next;
    if (next === 'start') {
      lastRowAt = 0;
      if (previous !== 'start') savedSettings = actionContext.suspended();
    } else if ((next === 'pause' || next === 'stop') && savedSettings) {
      actionContext.restore(savedSettings);
      savedSettings = null;
    }
  }

  function addLog(row: Omit<LogRow, 'id' | 'delay'> & Partial<LogRow>): void {
    if (status.value !== 'start') return;
    const now = actionContext.now();
    const delay = lastRowAt === 0 ? 0 : Math.max(0, now - lastRowAt);
    lastRowAt = now;
    logList.value = [...logList.value, { ...row, delay, id: randomBelow(100_000_000) } as LogRow];
  }

  function load(rows: Partial<RecordedAction>[]): void {
    actionList.value = rows.map((r) => ({
      ...(r as RecordedAction),
      logList: Array.isArray(r.logList) ? r.logList : [],
      type: r.type || 'local',
      showSecond: showSecond(Number(r.durationSecond) || 0),
    }));
    isReadFinished.value = true;
  }

  async function save(actions: RecordedAction[]): Promise<void> {
    actionList.value = [...actionList.value, ...actions];
    await actionContext.writer?.insert(actions);
  }

  async function stopAction({ durationSecond, type }: { durationSecond: number; type: string }): Promise<RecordedAction | undefined> {
    setStatus('stop');
    if (logList.value.length === 0) {
      actionContext.info(t('fun.action.saveLogEmpty'));
      return undefined;
    }
    const rows = logList.value.map((r) => ({ ...structuredClone({ ...r, event: [] }), event: Array.from(r.event) }));
    const seconds = Math.max(0, Math.floor(durationSecond) || 0);
    const action: RecordedAction = {
      id: randomBelow(10_000_000),
      name: nextActionName(actionList.value.map((a) => a.name)),
      createTime: localTime(actionContext.now()),
      duration: rows.reduce((s, r) => s + r.delay, 0),
      durationSecond: seconds,
      logList: rows,
      showSecond: showSecond(seconds),
      type,
    };
    logList.value = [];
    await save([action]);
    actionContext.success(t('fun.actionRecordDone'));
    return action;
  }

  async function deleteAction(id: number): Promise<boolean> {
    const action = actionList.value.find((a) => a.id === id);
    if (!action) return false;
    if (actionContext.isPlaying(action)) {
      actionContext.error(t('fun.action.deleteError'));
      return false;
    }
    actionList.value = actionList.value.filter((a) => a !== action);
    await actionContext.writer?.delete([id]);
    pageBus.emit('deleteAction', { action });
    return true;
  }

  async function renameAction(action: RecordedAction, name: string): Promise<void> {
    action.name = [...name].slice(0, 20).join('');
    await actionContext.writer?.insert([{ ...action }]);
  }

  async function exportAction(): Promise<unknown> {
    const text = await encodeVt(JSON.stringify(actionList.value));
    return actionContext.saveFile(text, `${t('fun.actionRecordExport')}.vt`);
  }

  // Imports the text of a chosen ".vt" file; resolves with the number of actions kept.
  async function importText(text: string): Promise<number> {
    let parsed: unknown;
    try {
      parsed = JSON.parse(await decodeVt(text));
    } catch (error) {
      actionContext.error(t('fun.action.msg.importFail'));
      throw error;
    }
    const kept = Array.isArray(parsed) ? parsed.map(importedAction).filter((a): a is RecordedAction => a !== null) : [];
    if (kept.length === 0) {
      actionContext.error(t('fun.action.msg.importFail'));
      return 0;
    }
    for (const a of kept) a.id = randomBelow(1_000_000_000);
    await save(kept);
    actionContext.success(t('fun.action.msg.importSuccess', { len: kept.length }));
    return kept.length;
  }

  return { status, logList, renderLog, actionList, isReadFinished, setStatus, addLog, load, stopAction, deleteAction, renameAction, exportAction, importText };
});

export const IMPORT_LIMIT_KIB = 51_200;

// Takes over the input path's hand-off: every control message the first target gets becomes a row
// while recording (addLog ignores it otherwise), the home and back sequences "buffer" rows.
export function bindRecorder(store: { addLog: (row: Omit<LogRow, 'id' | 'delay'>) => void }): void {
  recorderHooks.record = (entry) => store.addLog({ ...entry });
  recorderHooks.buffer = (entries) => {
    for (const { eventType, event } of entries) store.addLog({ type: 'buffer', eventType, event: [...event] });
  };
}
