// Stream parameters: the picture size, quality and frame rate the page asks of each phone's
// stream (KeyEvent code 1). The big-screen phone gets the big size at quality 3 and 30 fps, the
// wall's phones the wall's values, and phones nobody can see drop to 1 fps. Pauses and resumes
// of the wall's cells wait in one queue and go out as one wave 400 ms after the last change.
import { sendKeyEvent, lastRecords, type KeyEvent } from './channel';

export const BATCH_DELAY_MS = 400;

export interface StreamPhone {
  serial: string;
  onlySerial?: string;
  hide?: boolean;
  close?: boolean;
  status?: string;
  mode?: number;
}

export interface StreamContext {
  settings: () => { screenSize: number; monitorSize: number; monitorQuality: number; smailFps: number };
  current: () => StreamPhone | null | undefined;
  connected: () => StreamPhone[];
  controllable: (phone: StreamPhone) => boolean;
  localView: () => boolean;
}

let ctx: StreamContext = {
  settings: () => ({ screenSize: 9, monitorSize: 10, monitorQuality: 3, smailFps: 10 }),
  current: () => null,
  connected: () => [],
  controllable: () => true,
  localView: () => true,
};

export function bindStream(context: StreamContext): void {
  ctx = context;
}

const key = (p: StreamPhone) => p.onlySerial ?? p.serial;

// key ‹group›-‹onlySerial› → whether that cell is drawn; onlySerial → the rate last asked by a
// pause (1) or a resume.
export const visibles = new Map<string, boolean>();
export const fps = new Map<string, number>();

const queue = new Map<string, () => void>();
let timer: ReturnType<typeof setTimeout> | null = null;

function enqueue(k: string, fn: () => void): void {
  queue.set(k, fn);
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    const pending = [...queue.values()];
    queue.clear();
    for (const f of pending) f();
  }, BATCH_DELAY_MS);
}

export function streamRecord(phone: StreamPhone): KeyEvent {
  const s = ctx.settings();
  const cur = ctx.current();
  if (cur && cur.serial === phone.serial) {
    return { code: 1, delay: 0, serial: phone.serial, size_scale: s.screenSize + 10, bit_rate: 3, fps_model: 30, screen_model: 0, event: [], screen_off: 2 };
  }
  return {
    code: 1,
    delay: 0,
    serial: phone.serial,
    size_scale: s.monitorSize,
    bit_rate: s.monitorQuality,
    fps_model: phone.hide || phone.close ? 1 : s.smailFps,
    screen_model: 0,
    event: [],
    screen_off: 2,
  };
}

export function sendStreamParams(
  phones: StreamPhone[] = ctx.connected(),
  modifier?: (record: KeyEvent, phone: StreamPhone) => void,
  filter?: (record: KeyEvent, phone: StreamPhone) => boolean,
): void {
  for (const phone of phones) {
    const record = streamRecord(phone);
    modifier?.(record, phone);
    if (filter && !filter(record, phone)) continue;
    sendKeyEvent(record);
  }
}

export function pauseFps(phone: StreamPhone): void {
  fps.set(key(phone), 1);
  enqueue(key(phone), () => {
    if (lastRecords.get(phone.serial)?.fps_model === 1) return;
    sendStreamParams([phone], (r) => (r.fps_model = 1));
  });
}

export function syncFps(phone: StreamPhone): void {
  fps.set(key(phone), ctx.settings().smailFps);
  enqueue(key(phone), () => sendStreamParams([phone]));
}

export function isExistSameOtherDevice(phone: StreamPhone): boolean {
  const k = key(phone);
  for (const [name, drawn] of visibles) if (drawn && name.endsWith(k)) return true;
  return false;
}

// A cell of the wall was drawn or removed (the big screen does not register).
export function cellDrawn(group: string, phone: StreamPhone): void {
  visibles.set(`${group}-${key(phone)}`, true);
  if (ctx.controllable(phone)) syncFps(phone);
}

export function cellRemoved(group: string, phone: StreamPhone): void {
  visibles.set(`${group}-${key(phone)}`, false);
  if (!isExistSameOtherDevice(phone)) pauseFps(phone);
}

// The big screen opened on `phone`: at once, unless it already streams at 30 fps.
export function bigScreenOpened(phone: StreamPhone): void {
  if (lastRecords.get(phone.serial)?.fps_model === 30) return;
  sendStreamParams([phone], (r) => (r.screen_model = 1));
}

// `phone` left the big screen: the wall's values again, through the queue.
export function bigScreenLeft(phone: StreamPhone): void {
  enqueue(key(phone), () => {
    if (lastRecords.get(phone.serial)?.fps_model === ctx.settings().smailFps) return;
    sendStreamParams([phone], (r) => (r.screen_model = 2));
  });
}

// The page hidden or shown: every phone with a drawn cell, at once.
export function documentVisibility(hidden: boolean): void {
  const drawn = new Set<string>();
  for (const [name, on] of visibles) if (on) drawn.add(name);
  const phones = ctx.connected().filter((p) => [...drawn].some((name) => name.endsWith(`-${key(p)}`)));
  sendStreamParams(phones, hidden ? (r) => (r.fps_model = 1) : undefined);
}

// The local platform's dispatcher operations (window.GroupController).
const isLocal = (p: StreamPhone) => Number(p.mode ?? 0) >= 0 && Number(p.mode ?? 0) <= 4;

export function setSize(size: number, kind: 'big' | 'small'): void {
  if (!ctx.localView()) return;
  const cur = ctx.current();
  const phones = ctx.connected().filter((p) => isLocal(p) && (cur?.serial === p.serial ? 'big' : 'small') === kind);
  sendStreamParams(phones, (r) => (r.size_scale = size));
}

export function setQuality(): void {
  if (ctx.localView()) sendStreamParams(ctx.connected().filter(isLocal));
}

export function setFps(): void {
  if (ctx.localView()) sendStreamParams(ctx.connected().filter(isLocal));
}

export function resetStream(): void {
  visibles.clear();
  fps.clear();
  queue.clear();
  if (timer) clearTimeout(timer);
  timer = null;
}
