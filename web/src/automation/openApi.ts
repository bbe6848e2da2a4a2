// The input functions the page publishes under `window.openApi` for outside scripts: touches,
// wheel turns, text, raw key reports and synthetic swipes. Each takes its target phones as one
// text of serials joined by "," and handles every phone on its own, in list order.
//
// Numbers arrive as texts from the relay and are read as numbers; a value that is not a finite
// number, or that does not fit its message field, throws (the relay answers it with code 500)
// instead of wrapping into some other position.
import { sendControlEvent, type KeyEvent } from '@/wire/channel';
import {
  ACTION_DOWN,
  ACTION_MOVE,
  ACTION_UP,
  POINTER_NUMBER,
  TYPE_SCROLL,
  TYPE_TOUCH,
  TextControlMessage,
  scrollFromFields,
  syntheticTouch,
  touchFromFields,
} from '@/wire/control';

export type SwipeDirection = 'up' | 'down' | 'left' | 'right';

interface Sized {
  width: number;
  height: number;
}

// What the input functions read of the rest of the page; tests give their own.
export interface OpenApiContext {
  // The device record behind the phone's small-screen view, or nothing without a view.
  viewPhone: (serial: string) => Sized | undefined;
  // The device record of a known phone.
  devicePhone: (serial: string) => Sized | undefined;
  // The phones a toolbar or menu operation would act on, for a swipe without serials (the input
  // side hands out phone records, other callers serials).
  operationTargets: () => (string | { serial: string })[];
  send: (serial: string, bytes: ArrayLike<number>, extra?: Partial<KeyEvent>) => void;
  // Random pauses between phones for a swipe direction: the range in ms, or null when off.
  randomDelay: (direction: SwipeDirection) => [number, number] | null;
  // The page's staggered sending: runs `start` after `delay` ms, or not at all while it is off.
  delaySync: (delay: number, start: () => void) => void;
  random: () => number;
  sleep: (ms: number) => Promise<void>;
}

// A wall view's controller: the page's screen controllers carry their phone in `options.phone`.
type ViewController = { device?: Sized; options?: { phone?: Sized } };
type Win = Window & { deviceControlMap?: Map<string, ViewController> | Record<string, ViewController> };

function defaultViewPhone(serial: string): Sized | undefined {
  const map = (window as Win).deviceControlMap;
  const key = `${serial}-smail`;
  const view = map instanceof Map ? map.get(key) : map?.[key];
  return view?.device ?? view?.options?.phone;
}

export const openApiContext: OpenApiContext = {
  viewPhone: defaultViewPhone,
  devicePhone: () => undefined,
  operationTargets: () => [],
  send: (serial, bytes, extra) => void sendControlEvent(serial, bytes, extra),
  randomDelay: () => null,
  delaySync: () => {},
  random: Math.random,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export function bindOpenApi(ctx: Partial<OpenApiContext>): void {
  Object.assign(openApiContext, ctx);
}

// A relayed number: a number or its decimal text; anything else throws.
export function num(value: unknown, what: string): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) throw new TypeError(`${what} ${JSON.stringify(value) ?? String(value)} is not a number`);
  return n;
}

function serialList(serials: unknown): string[] {
  if (serials === undefined || serials === null) return [];
  if (Array.isArray(serials)) return serials.map(String).filter((s) => s !== '');
  return String(serials)
    .split(',')
    .filter((s) => s !== '');
}

const POINTER_ID = [0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, POINTER_NUMBER];

export function touchBytes(action: number, xPercent: number, yPercent: number, phone: Sized): Uint8Array {
  const up = action === ACTION_UP;
  return touchFromFields({
    type: TYPE_TOUCH,
    action,
    pointerId: POINTER_ID,
    x: Math.trunc((xPercent / 100) * phone.width),
    y: Math.trunc((yPercent / 100) * phone.height),
    width: phone.width,
    height: phone.height,
    pressure: up ? 0 : 65535,
    buttons: up ? 0 : 1,
  });
}

export function controlTouches(serials: unknown, action: unknown, x: unknown, y: unknown): void {
  const a = num(action, 'action');
  const px = num(x, 'x');
  const py = num(y, 'y');
  for (const serial of serialList(serials)) {
    const phone = openApiContext.viewPhone(serial);
    if (!phone) continue;
    openApiContext.send(serial, touchBytes(a, px, py, phone), { code: 0, delay: 0 });
  }
}

export function controlWheels(serials: unknown, first: unknown, second: unknown, x: unknown, y: unknown): void {
  const f = Math.trunc(num(first, 'direction'));
  Math.trunc(num(second, 'direction'));
  const px = Math.trunc(num(x, 'x'));
  const py = Math.trunc(num(y, 'y'));
  for (const serial of serialList(serials)) {
    const phone = openApiContext.viewPhone(serial);
    if (!phone) continue;
    const bytes = scrollFromFields({
      type: TYPE_SCROLL,
      x: Math.trunc((px / 100) * phone.width),
      y: Math.trunc((py / 100) * phone.height),
      width: phone.width,
      height: phone.height,
      hScroll: 0,
      vScroll: f !== 0 ? 32767 : -32767,
    });
    openApiContext.send(serial, bytes, { code: 0, delay: 0 });
  }
}

export function controlInputs(serials: unknown, text: unknown): void {
  const bytes = new TextControlMessage(text === undefined || text === null ? '' : String(text)).toBuffer();
  for (const serial of serialList(serials)) openApiContext.send(serial, bytes, { code: 0, delay: 0 });
}

// The given bytes unchanged as one KeyEvent's control message per phone.
export function pushEvent(serials: unknown, bytes: unknown, options: Partial<KeyEvent> = {}): void {
  if (!Array.isArray(bytes)) throw new TypeError('bytes must be a list of numbers');
  const checked = bytes.map((b, i) => {
    const n = num(b, `byte ${i}`);
    if (!Number.isInteger(n) || n < 0 || n > 255) throw new RangeError(`byte ${i} ${String(b)} is outside 0 … 255`);
    return n;
  });
  const extra = options && typeof options === 'object' ? options : {};
  for (const serial of serialList(serials)) openApiContext.send(serial, checked, { ...extra, code: 0, delay: extra.delay ?? 0 });
}

export interface SwipePoint {
  x: number;
  y: number;
  action: number;
}

// The points of one synthetic swipe over a phone of W × H, before they are kept within it.
export function swipePoints(direction: SwipeDirection, phone: Sized, random: () => number): SwipePoint[] {
  const W = phone.width;
  const H = phone.height;
  const s = random() < 0.5 ? 1 : -1;
  const r = 0.02 + random() * 0.03;
  const d = W * r * s;
  let from: [number, number];
  let to: [number, number];
  switch (direction) {
    case 'up':
      from = [W / 2 + d, (3 * H) / 4 + d];
      to = [W / 2 + d, H / 4 + d];
      break;
    case 'down':
      from = [W / 2 + d, H / 4 + d];
      to = [W / 2 + d, (3 * H) / 4 + d];
      break;
    case 'left':
      from = [(3 * W) / 4 + d, H / 2 + d];
      to = [W / 4 + d, H / 2 + d];
      break;
    case 'right':
      from = [W / 4 + d, H / 2 + d];
      to = [(3 * W) / 4 + d, H / 2 + d];
      break;
  }
  const vertical = direction === 'up' || direction === 'down';
  const n = 7 + Math.floor(random() * 6);
  const points: SwipePoint[] = [];
  for (let c = 0; c < n; c++) {
    const sigma = random() < 0.5 ? 1 : -1;
    let x = Math.floor(from[0] + ((to[0] - from[0]) / (n - 1)) * c);
    let y = Math.floor(from[1] + ((to[1] - from[1]) / (n - 1)) * c);
    const across = c <= 3 ? 0 : random() * (vertical ? (W / 120) * sigma : (H / 180) * sigma);
    if (vertical) {
      y += Math.floor((H / 140) * sigma);
      x += across;
    } else {
      x += Math.floor((W / 120) * sigma);
      y += across;
    }
    points.push({ x, y, action: c === 0 ? ACTION_DOWN : c === n - 1 ? ACTION_UP : ACTION_MOVE });
  }
  return points;
}

const KIND = { [ACTION_DOWN]: 'mousedown', [ACTION_MOVE]: 'mousemove', [ACTION_UP]: 'mouseup' } as const;

async function swipeOne(serial: string, phone: Sized, index: number, direction: SwipeDirection): Promise<void> {
  const ctx = openApiContext;
  const range = index !== 0 ? ctx.randomDelay(direction) : null;
  if (range) {
    const [lo, hi] = range[0] <= range[1] ? range : [range[1], range[0]];
    await ctx.sleep(lo + Math.floor(ctx.random() * (hi - lo + 1)));
  }
  for (const p of swipePoints(direction, phone, ctx.random)) {
    // A jittered point below 0 cannot be written; keep it on the screen's edge.
    const bytes = syntheticTouch(Math.max(0, Math.trunc(p.x)), Math.max(0, Math.trunc(p.y)), phone, KIND[p.action as 0 | 1 | 2]);
    ctx.send(serial, bytes, { code: 0, delay: 10 });
  }
}

export async function mockSwipe(direction: SwipeDirection, serials?: unknown, interval: unknown = 0): Promise<void> {
  const gap = num(interval ?? 0, 'interval');
  const list = serialList(serials);
  const targets = (list.length > 0 ? list : openApiContext.operationTargets().map((p) => (typeof p === 'string' ? p : p.serial)))
    .map((serial) => ({ serial, phone: openApiContext.devicePhone(serial) }))
    .filter((t): t is { serial: string; phone: Sized } => t.phone !== undefined);
  await Promise.all(
    targets.map(({ serial, phone }, i) => {
      if (gap !== 0) {
        openApiContext.delaySync(i * gap, () => void swipeOne(serial, phone, i, direction));
        return Promise.resolve();
      }
      return swipeOne(serial, phone, i, direction);
    }),
  );
}

export const mockSwipeUp = (serials?: unknown, interval?: unknown) => mockSwipe('up', serials, interval);
export const mockSwipeDown = (serials?: unknown, interval?: unknown) => mockSwipe('down', serials, interval);
export const mockSwipeLeft = (serials?: unknown, interval?: unknown) => mockSwipe('left', serials, interval);
export const mockSwipeRight = (serials?: unknown, interval?: unknown) => mockSwipe('right', serials, interval);

// `window.openApi`: the four input functions at once, the swipes added once the views are loaded.
export function publishOpenApi(target: Record<string, unknown>): void {
  Object.assign(target, { controlTouches, controlWheels, controlInputs, pushEvent });
}

export function publishSwipes(target: Record<string, unknown>): void {
  Object.assign(target, { mockSwipeUp, mockSwipeDown, mockSwipeLeft, mockSwipeRight });
}
