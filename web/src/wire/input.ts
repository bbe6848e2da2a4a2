// Mouse, wheel and keyboard on the screen views become control messages for one phone or for all
// control targets at once. Pure rules (key codes, mapping, targets, delays) are exported for the
// tests; the controllers bind them to the views' touch layers and to the page's key events.
import { sendKeyEvent, sendControlEvent, type KeyEvent } from './channel';
import {
  ACTION_DOWN,
  ACTION_MOVE,
  ACTION_UP,
  BACK_DOWN,
  BACK_UP,
  BUTTON_UP_DELAY_MS,
  HOME_DOWN,
  HOME_UP,
  KeyCodeControlMessage,
  POINTER_NUMBER,
  TYPE_SCROLL,
  TYPE_TOUCH,
  scrollAmount,
  scrollFromFields,
  touchFromFields,
} from './control';

export interface InputPhone {
  serial: string;
  onlySerial?: string;
  width?: number;
  height?: number;
  horizontalScreenReset?: number;
  status?: string;
  [field: string]: unknown;
}

export type DelayKind = 'mouse' | 'keyboard' | 'touchUp' | 'touchDown' | 'touchLeft' | 'touchRight' | 'launchApp' | 'quickReply' | 'ADB';

export interface InputSettings {
  delaySyncSwitch: boolean;
  delaySyncInterval: number;
  randomDelay: boolean;
  randomOffset: boolean;
  smoothControl: boolean;
  smailRightFn: 'menu' | 'back';
}

// What the input side reads of the rest of the page; bound once by the main module.
export interface InputContext {
  settings: () => InputSettings;
  delaySwitch: () => Partial<Record<DelayKind, boolean>>;
  delayTime: () => [number, number];
  offsetDistance: () => [number, number];
  current: () => InputPhone | null | undefined;
  selectAll: () => InputPhone[];
  hovered: () => InputPhone | null | undefined;
  altKey: () => boolean;
  menuOpen: () => boolean;
  renderImage: () => boolean;
  setCanvasOperation: (on: boolean) => void;
  emit: (name: string, payload?: unknown) => void;
  inputEnter: (serial: string) => Promise<unknown>;
  openMenu: (phone: InputPhone, e: MouseEvent) => void;
  random: () => number;
}

const defaultSettings: InputSettings = {
  delaySyncSwitch: false,
  delaySyncInterval: 0,
  randomDelay: false,
  randomOffset: false,
  smoothControl: false,
  smailRightFn: 'menu',
};

let ctx: InputContext = {
  settings: () => defaultSettings,
  delaySwitch: () => ({}),
  delayTime: () => [200, 2000],
  offsetDistance: () => [2, 6],
  current: () => null,
  selectAll: () => [],
  hovered: () => null,
  altKey: () => false,
  menuOpen: () => false,
  renderImage: () => true,
  setCanvasOperation: () => {},
  emit: () => {},
  inputEnter: async () => 0,
  openMenu: () => {},
  random: Math.random,
};

export function bindInput(context: Partial<InputContext>): void {
  ctx = { ...ctx, ...context };
}

// The recorder's hand-off. Each gesture, wheel step and key given to the first target is offered
// here as `record(entry)`; the button sequences (home, back) as `buffer(entries)`. The recorder
// replaces these functions while it records; until then nothing is kept.
export interface RecordedInput {
  type: 'touch' | 'wheel' | 'textInput' | 'textComposition';
  event: number[];
  mode: string;
  [field: string]: unknown;
}
export interface BufferedInput {
  eventType: string;
  event: number[];
  delay: number;
}
export const recorderHooks = {
  record: (_entry: RecordedInput): void => {},
  buffer: (_entries: BufferedInput[]): void => {},
};

// The task a phone runs, as the task scheduler reports it (none: undefined).
export interface PhoneTask {
  taskType: string;
  isStart?: boolean;
}
export const phoneTasks = { of: (_onlySerial: string): PhoneTask | undefined => undefined };

const keyOf = (p: InputPhone) => p.onlySerial ?? p.serial;

// A started recorded action owns the phone's screen.
export function runsStartedAction(phone: InputPhone | null | undefined): boolean {
  if (!phone) return false;
  const task = phoneTasks.of(keyOf(phone));
  return Boolean(task && task.taskType === 'action' && task.isStart);
}

// Phones whose task leaves their screen to the user: no task, automatic swipes, scripts, and
// action tasks not yet started.
export function screenFree(phone: InputPhone): boolean {
  const task = phoneTasks.of(keyOf(phone));
  if (!task) return true;
  if (task.taskType === 'autoTouch' || task.taskType === 'autoJs') return true;
  return task.taskType === 'action' && !task.isStart;
}

// ---- Key codes ------------------------------------------------------------------------------

const NAMED: Record<string, number> = {
  Backquote: 68, Backslash: 73, BracketLeft: 71, BracketRight: 72, Comma: 55, Equal: 70, IntlRo: 217,
  IntlYen: 216, Minus: 69, Period: 56, Quote: 75, Semicolon: 74, Slash: 76, KanaMode: 218, Delete: 112,
  End: 123, Help: 259, Home: 122, Insert: 124, PageDown: 93, PageUp: 92, AltLeft: 57, AltRight: 58,
  Backspace: 67, CapsLock: 115, ControlLeft: 113, ControlRight: 114, Enter: 66, MetaLeft: 117,
  MetaRight: 118, ShiftLeft: 59, ShiftRight: 60, Space: 62, Tab: 61, ArrowLeft: 21, ArrowUp: 19,
  ArrowRight: 22, ArrowDown: 20, NumLock: 143, NumpadAdd: 157, NumpadComma: 159, NumpadDecimal: 158,
  NumpadDivide: 154, NumpadEnter: 160, NumpadEqual: 161, NumpadMultiply: 155, NumpadParenLeft: 162,
  NumpadParenRight: 163, NumpadSubtract: 156, Escape: 111, Fn: 119, PrintScreen: 120, Pause: 121,
};

// The phone's key code for a UI Events `code`, or undefined.
export function androidKeyCode(code: string): number | undefined {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return 29 + m[1]!.charCodeAt(0) - 65;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 7 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 144 + Number(m[1]);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 12) return 130 + Number(m[1]);
  return NAMED[code];
}

export const META = { shift: 1, alt: 2, ctrl: 4096, meta: 65536, capsLock: 1048576, numLock: 2097152, scrollLock: 4194304 };

export function metaState(e: KeyboardEvent): number {
  let m = 0;
  if (e.altKey) m |= META.alt;
  if (e.shiftKey) m |= META.shift;
  if (e.ctrlKey) m |= META.ctrl;
  if (e.metaKey) m |= META.meta;
  const lock = (name: string) => typeof e.getModifierState === 'function' && e.getModifierState(name);
  if (lock('CapsLock')) m |= META.capsLock;
  if (lock('ScrollLock')) m |= META.scrollLock;
  if (lock('NumLock')) m |= META.numLock;
  return m;
}

// Keys that go to the phones as key messages even without Ctrl; the others travel as text.
const NAVIGATION = new Set([
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Enter', 'Escape', 'Backspace', 'Tab', 'Home', 'Space', 'End',
  'PageUp', 'PageDown', 'Delete', 'Insert', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft',
  'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock', 'ScrollLock', 'NumLock', 'NumpadEnter',
]);
const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);
const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

// ---- Mapping --------------------------------------------------------------------------------

export interface Normalised {
  x: number;
  y: number;
  w: number;
  h: number;
  horizontal: boolean;
}

// The last normalised touch: made on the first target's view, read for every target.
export let lastNormalised: Normalised = { x: 0, y: 0, w: 1, h: 1, horizontal: false };

// A position on the touch layer (tx, ty) of size cw × ch, turned by `rotate` degrees, as a point
// of the upright phone picture {x, y} within {w: shorter side, h: longer side}.
export function normalise(tx: number, ty: number, cw: number, ch: number, rotate: number, bigLandscape: boolean, horizontal = false): Normalised {
  const s = Math.min(cw, ch);
  const l = Math.max(cw, ch);
  const r = (((Math.round(rotate / 90) % 4) + 4) % 4) as 0 | 1 | 2 | 3;
  const side = (bigLandscape ? ['left', 'top', 'right', 'bottom'] : ['top', 'right', 'bottom', 'left'])[r];
  let x = tx;
  let y = ty;
  if (side === 'right') [x, y] = [ty, l - tx];
  else if (side === 'bottom') [x, y] = [s - tx, l - ty];
  else if (side === 'left') [x, y] = [s - ty, tx];
  return { x, y, w: s, h: l, horizontal };
}

// The normalised point on a phone of W × H. A landscape phone is turned unless it is the
// controlled phone shown upright on a portrait view.
export function toPhone(n: Normalised, W: number, H: number, viewLandscape: boolean, isControlled: boolean): { x: number; y: number } {
  const a = (Math.min(W, H) * n.x) / n.w;
  const b = (Math.max(W, H) * n.y) / n.h;
  const turned = W > H && (viewLandscape || !isControlled);
  const [x, y] = turned ? [b, H - a] : [a, b];
  return { x: clamp(x, W), y: clamp(y, H) };
}

const clamp = (v: number, max: number) => (Number.isFinite(v) ? Math.min(max, Math.max(0, v)) : 0);
const dims = (p: InputPhone) => ({ W: Number(p.width) || 0, H: Number(p.height) || 0 });

// ---- Control targets ------------------------------------------------------------------------

// Screen controllers by ‹serial›-big / ‹serial›-smail.
export const deviceControlMap = new Map<string, ScreenController>();

function bigPhone(): InputPhone | undefined {
  for (const [k, c] of deviceControlMap) if (k.endsWith('-big')) return c.options.phone;
  return undefined;
}

let oneControl: InputPhone | null = null;
export function oneControlDevice(): InputPhone | null {
  return oneControl;
}

// Alt alone names one phone that all input goes to; any other key combination ends it.
export function updateOneControl(e: { altKey: boolean; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): void {
  const s = ctx.settings();
  const next = e.altKey && !e.shiftKey && !e.ctrlKey && !e.metaKey ? ((s.smoothControl && ctx.hovered()) || ctx.current() || null) : null;
  if (next?.serial === oneControl?.serial) return;
  oneControl = next;
  ctx.emit('oneControlDevice', next);
}

// The phone the input's position is computed for.
export function controlledPhone(): InputPhone | null {
  if (ctx.settings().smoothControl) return ctx.hovered() || oneControl || ctx.current() || null;
  return ctx.current() || null;
}

function toFront(list: InputPhone[], phone: InputPhone | null | undefined): InputPhone[] {
  if (!phone) return list;
  return [phone, ...list.filter((p) => keyOf(p) !== keyOf(phone))];
}

// The ordered list of phones one input drives.
export function getAllSelectDevices(toFirst = true): InputPhone[] {
  if (oneControl) return [oneControl];
  const C = ctx.current();
  if (ctx.altKey() && C) return [C];
  const { smoothControl } = ctx.settings();
  const B = bigPhone();
  const H = ctx.hovered() || undefined;
  const S = ctx.selectAll();
  const inS = (p?: InputPhone) => Boolean(p && S.some((q) => keyOf(q) === keyOf(p)));
  const front = (list: InputPhone[], p?: InputPhone | null) => (toFirst ? toFront(list, p) : list);
  let list: (InputPhone | undefined)[];
  if (smoothControl && B) {
    if (S.length === 1) list = [H ?? B];
    else if (S.length > 1) list = !H || inS(H) ? front(S, H ?? B) : [H];
    else list = [];
  } else if (smoothControl) {
    if (S.length > 1 && inS(H)) list = front(S, H);
    else if (ctx.menuOpen()) list = H ? [H, ...S.filter((p) => keyOf(p) !== keyOf(H))] : S;
    else list = [H];
  } else {
    list = ctx.menuOpen() || C ? S : [];
    list = front(list as InputPhone[], B);
  }
  return list.filter((p): p is InputPhone => Boolean(p)).filter(screenFree);
}

// Step E: the targets of one event, each with the controller that handles it.
function dispatchTargets(kind: 'big' | 'smail'): { phone: InputPhone; controller: ScreenController; index: number }[] {
  const controlled = controlledPhone();
  const targets = ctx.altKey() && controlled ? [controlled] : getAllSelectDevices();
  const out: { phone: InputPhone; controller: ScreenController; index: number }[] = [];
  targets.forEach((phone, index) => {
    const controller = deviceControlMap.get(`${phone.serial}-${index === 0 ? kind : 'smail'}`);
    if (controller) out.push({ phone, controller, index });
  });
  return out;
}

// ---- Delays, offsets and staggered sending -------------------------------------------------

const drawInt = ([lo, hi]: [number, number]) => Math.floor(lo + ctx.random() * (hi - lo + 1));

export const isStaggered = (kind: DelayKind) => ctx.settings().delaySyncSwitch && ctx.delaySwitch()[kind] !== false;
export const hasRandomDelay = (kind: DelayKind) => ctx.settings().randomDelay && ctx.delaySwitch()[kind] !== false;
export const staggerDelay = (index: number) => index * Number(ctx.settings().delaySyncInterval || 0) * 1000;

interface DelayRecord {
  delay: number;
  time: number;
}
const delays = new Map<string, DelayRecord>();
const offsets = new Map<string, { x: number; y: number }>();

// Step D: the delay of this phone's record for a press, move or release.
export function gestureDelay(serial: string, action: number, now: number): number {
  if (!hasRandomDelay('mouse') && !isStaggered('mouse')) return 0;
  if (action === ACTION_DOWN) {
    const delay = drawInt(ctx.delayTime());
    delays.set(serial, { delay, time: now });
    return delay;
  }
  if (action === ACTION_UP) {
    delays.delete(serial);
    return 0;
  }
  const rec = delays.get(serial);
  if (!rec) return 0;
  const since = now - rec.time;
  rec.time = now;
  return since;
}

// Step D: this phone's random offset, scaled from the controlled phone's shorter side.
export function gestureOffset(serial: string, action: number, scale: number): { x: number; y: number } {
  if (!ctx.settings().randomOffset) return { x: 0, y: 0 };
  if (action === ACTION_DOWN) {
    const one = () => Math.ceil(drawInt(ctx.offsetDistance()) * scale) * (ctx.random() < 0.5 ? -1 : 1);
    offsets.set(serial, { x: one(), y: one() });
  }
  const off = offsets.get(serial) ?? { x: 0, y: 0 };
  if (action === ACTION_UP) offsets.delete(serial);
  return off;
}

// Staggered gestures: serial → the records of the open gesture.
const batches = new Map<string, KeyEvent[]>();
const pendingSends = new Set<ReturnType<typeof setTimeout>>();

function later(ms: number, fn: () => void): void {
  const timer = setTimeout(() => {
    pendingSends.delete(timer);
    fn();
  }, ms);
  pendingSends.add(timer);
}

// Step G: a record for target `index`, sent now or later.
export function staggeredSend(record: KeyEvent, index: number, action: number | 'single'): void {
  if (index === 0) {
    record.delay = 0;
    sendKeyEvent(record);
    return;
  }
  const serial = record.serial!;
  if (action === 'single') {
    const wait = Number(record.delay) || 0;
    later(wait, () => sendKeyEvent({ ...record, delay: 0 }));
    return;
  }
  if (action === ACTION_DOWN) {
    batches.set(serial, [{ ...record, delay: staggerDelay(index) }]);
    return;
  }
  const batch = batches.get(serial);
  if (!batch) return;
  batch.push(record);
  if (action !== ACTION_UP) return;
  batches.delete(serial);
  const first = Number(batch[0]!.delay) || 0;
  later(first, () => batch.forEach((r, i) => sendKeyEvent(i === 0 ? { ...r, delay: 0 } : r)));
}

// Turning staggering off drops what waits.
export function cancelStaggered(): void {
  batches.clear();
  for (const t of pendingSends) clearTimeout(t);
  pendingSends.clear();
}

// ---- Buttons ------------------------------------------------------------------------------

// A phone button (down, then up 50 ms later) to every control target.
function pressButton(down: Uint8Array, up: Uint8Array, targets: InputPhone[]): void {
  const stagger = ctx.settings().delaySyncSwitch;
  const send = (bytes: Uint8Array) =>
    targets.forEach((phone, i) => {
      if (!stagger) {
        sendControlEvent(phone.serial, bytes, { delay: 0 });
        return;
      }
      const record = sendControlEvent(phone.serial, bytes, { delay: staggerDelay(i) }, { immediate: false });
      staggeredSend(record, i, 'single');
    });
  send(down);
  setTimeout(() => send(up), BUTTON_UP_DELAY_MS);
}

// The home button of the local dispatcher: HOME down and up to every control target.
export function home(targets: InputPhone[] = getAllSelectDevices()): void {
  pressButton(HOME_DOWN, HOME_UP, targets);
  for (const phone of targets) ctx.emit('device:menu', phone);
}

function back(): void {
  recorderHooks.buffer([
    { eventType: 'aloneAction.event.backDown', event: Array.from(BACK_DOWN), delay: 0 },
    { eventType: 'aloneAction.event.backUp', event: Array.from(BACK_UP), delay: BUTTON_UP_DELAY_MS },
  ]);
  const targets = getAllSelectDevices();
  targets.forEach((p) => sendControlEvent(p.serial, BACK_DOWN));
  setTimeout(() => targets.forEach((p) => sendControlEvent(p.serial, BACK_UP)), BUTTON_UP_DELAY_MS);
}

// ---- Screen controllers ------------------------------------------------------------------

export interface ControllerOptions {
  phone: InputPhone;
  control: boolean;
  type: 'big' | 'smail';
  rotate: number;
  layer: HTMLElement;
}

const RIGHT_CLICK_MS = 300;

// Pointer state shared by every view.
const pointer = {
  pressed: false,
  time: 0,
  event: null as MouseEvent | null,
  element: null as EventTarget | null,
  mask: 0,
  inside: false,
  indexes: new Map<string, number>(),
  owner: null as ScreenController | null,
};

function position(phone: InputPhone, index: number, e: MouseEvent, source: ScreenController): { x: number; y: number; W: number; H: number } {
  const { W, H } = dims(phone);
  const first = getAllSelectDevices()[0] ?? source.options.phone;
  if (Number(first.horizontalScreenReset) === 1) {
    const rect = source.options.layer.getBoundingClientRect();
    const { W: fw, H: fh } = dims(source.options.phone);
    return { x: ((e.clientX - rect.left) * fw) / (rect.width || 1), y: ((e.clientY - rect.top) * fh) / (rect.height || 1), W: fw, H: fh };
  }
  const own = dims(source.options.phone);
  if (index === 0) {
    const rect = source.options.layer.getBoundingClientRect();
    const bigLandscape = source.options.type === 'big' && own.W > own.H;
    lastNormalised = normalise(e.clientX - rect.left, e.clientY - rect.top, rect.width, rect.height, source.options.rotate, bigLandscape, own.W > own.H);
  }
  const controlled = controlledPhone();
  const isControlled = !controlled || keyOf(controlled) === keyOf(phone);
  return { ...toPhone(lastNormalised, W, H, own.W > own.H, isControlled), W, H };
}

function touchBytes(action: number, x: number, y: number, W: number, H: number, buttons: number): Uint8Array {
  return touchFromFields({
    type: TYPE_TOUCH,
    action,
    pointerId: [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, POINTER_NUMBER],
    x: Math.max(0, x),
    y: Math.max(0, y),
    width: W,
    height: H,
    pressure: action === ACTION_UP ? 0 : 65535,
    buttons,
  });
}

const actionOf = (type: string) => (type === 'mousedown' ? ACTION_DOWN : type === 'mouseup' ? ACTION_UP : ACTION_MOVE);

export class ScreenController {
  private readonly offs: (() => void)[] = [];
  private following = false;

  constructor(readonly options: ControllerOptions) {
    const layer = options.layer;
    const on = <K extends keyof HTMLElementEventMap>(target: HTMLElement | Document, name: K, fn: (e: HTMLElementEventMap[K]) => void) => {
      target.addEventListener(name, fn as EventListener);
      this.offs.push(() => target.removeEventListener(name, fn as EventListener));
    };
    on(layer, 'mousedown', (e) => this.press(e));
    on(layer, 'mouseleave', (e) => this.leave(e));
    on(layer, 'wheel', (e) => this.wheel(e));
    on(layer, 'contextmenu', (e) => e.preventDefault());
  }

  get key(): string {
    return `${this.options.phone.serial}-${this.options.type}`;
  }

  private readonly onMove = (e: MouseEvent) => {
    if (e.target !== pointer.element) return;
    this.handle(e);
  };
  private readonly onUp = (e: MouseEvent) => this.release(e);

  private follow(on: boolean): void {
    if (on === this.following) return;
    this.following = on;
    if (on) {
      document.addEventListener('mousemove', this.onMove);
      document.addEventListener('mouseup', this.onUp);
    } else {
      document.removeEventListener('mousemove', this.onMove);
      document.removeEventListener('mouseup', this.onUp);
    }
  }

  press(e: MouseEvent): void {
    if (!this.options.control) return;
    pointer.pressed = true;
    pointer.time = Date.now();
    pointer.event = e;
    pointer.element = e.target;
    e.preventDefault();
    if (e.ctrlKey) return;
    if (runsStartedAction(this.options.phone)) return;
    pointer.inside = true;
    pointer.owner = this;
    pointer.indexes = new Map(getAllSelectDevices().map((p, i) => [p.serial, i]));
    this.handle(e);
    this.follow(true);
    if (e.buttons === 4) this.middle(e);
  }

  release(e: MouseEvent): void {
    const wasInside = pointer.inside;
    pointer.pressed = false;
    pointer.inside = false;
    this.follow(false);
    if (!wasInside) return;
    if (Date.now() - pointer.time < RIGHT_CLICK_MS && pointer.event) this.rightClick(pointer.event);
    this.handle(e);
    pointer.owner = null;
  }

  private leave(e: MouseEvent): void {
    if (!pointer.inside || pointer.owner !== this) return;
    const up = new MouseEvent('mouseup', { clientX: e.clientX, clientY: e.clientY, buttons: 0, button: 0 });
    this.release(up);
  }

  private middle(e: MouseEvent): void {
    if (!this.options.control || runsStartedAction(this.options.phone)) return;
    e.preventDefault();
    recorderHooks.buffer([
      { eventType: 'aloneAction.event.homeDown', event: Array.from(HOME_DOWN), delay: 0 },
      { eventType: 'aloneAction.event.homeUp', event: Array.from(HOME_UP), delay: BUTTON_UP_DELAY_MS },
    ]);
    home();
  }

  private rightClick(press: MouseEvent): void {
    if (press.button !== 2 || runsStartedAction(this.options.phone)) return;
    const s = ctx.settings();
    if (this.options.type === 'big' || (s.smoothControl && s.smailRightFn === 'back')) back();
    else ctx.openMenu(this.options.phone, press);
  }

  // Step H: one pointer event to every target.
  private handle(e: MouseEvent): void {
    const prev = pointer.mask;
    pointer.mask = e.buttons;
    if (prev === 2 || prev === 4) return;
    if (e.buttons !== undefined && e.buttons !== 0 && e.buttons !== 1) return;
    const action = actionOf(e.type);
    if (action === ACTION_DOWN) ctx.setCanvasOperation(true);
    if (action === ACTION_UP) ctx.setCanvasOperation(false);
    const staggered = isStaggered('mouse');
    const now = Date.now();
    const controlled = controlledPhone() ?? this.options.phone;
    const controlledShort = Math.min(...Object.values(dims(controlled))) || 1;
    for (const { phone, index } of dispatchTargets(this.options.type)) {
      const i = pointer.indexes.get(phone.serial) ?? index;
      const p = position(phone, index, e, this);
      if (action === ACTION_DOWN) ctx.emit('device:touch:mousedown', phone);
      const delay = gestureDelay(phone.serial, action, now);
      const off = gestureOffset(phone.serial, action, (Math.min(p.W, p.H) || 1) / controlledShort);
      const x = clamp(p.x + off.x, p.W);
      const y = clamp(p.y + off.y, p.H);
      const bytes = touchBytes(action, x, y, p.W, p.H, e.buttons ?? 0);
      if (index === 0) {
        recorderHooks.record({
          type: 'touch',
          event: Array.from(bytes),
          x: Math.floor((100 * x) / (p.W || 1)),
          y: Math.floor((100 * y) / (p.H || 1)),
          mode: e.type,
          width: p.W,
          height: p.H,
        });
      }
      const record = sendControlEvent(phone.serial, bytes, { delay: index === 0 ? 0 : delay }, { immediate: !staggered });
      if (staggered) staggeredSend(record, i, action);
    }
  }

  // Step W: the wheel scrolls every target.
  wheel(e: WheelEvent): void {
    if (!this.options.control || e.ctrlKey) return;
    if (runsStartedAction(this.options.phone)) return;
    if (ctx.settings().smoothControl) e.preventDefault();
    const stagger = ctx.settings().delaySyncSwitch;
    const vScroll = scrollAmount(e.deltaY);
    const hScroll = scrollAmount(e.deltaX);
    for (const { phone, index } of dispatchTargets(this.options.type)) {
      const p = position(phone, index, e, this);
      const bytes = scrollFromFields({ type: TYPE_SCROLL, x: p.x, y: p.y, width: p.W, height: p.H, hScroll, vScroll });
      if (index === 0) {
        recorderHooks.record({
          type: 'wheel',
          event: Array.from(bytes),
          x: Math.floor((100 * p.x) / (p.W || 1)),
          y: Math.floor((100 * p.y) / (p.H || 1)),
          hScroll,
          vScroll,
          mode: vScroll > 0 ? 'wheelUp' : 'wheelDown',
          width: p.W,
          height: p.H,
        });
      }
      if (!stagger) sendControlEvent(phone.serial, bytes, { delay: 0 });
      else staggeredSend(sendControlEvent(phone.serial, bytes, { delay: staggerDelay(index) }, { immediate: false }), index, 'single');
    }
  }

  destroy(): void {
    for (const off of this.offs) off();
    this.offs.length = 0;
    this.follow(false);
    if (pointer.owner === this) {
      pointer.owner = null;
      pointer.inside = false;
    }
  }
}

// A view's controller, replacing the one registered under the same key.
export function registerController(options: ControllerOptions): ScreenController {
  const key = `${options.phone.serial}-${options.type}`;
  deviceControlMap.get(key)?.destroy();
  const c = new ScreenController(options);
  deviceControlMap.set(key, c);
  if (!keyboardOwner) keyboardOwner = c;
  return c;
}

export function unregisterController(serial: string, type: 'big' | 'smail', layer?: HTMLElement): void {
  const key = `${serial}-${type}`;
  const c = deviceControlMap.get(key);
  if (!c || (layer && c.options.layer !== layer)) return;
  c.destroy();
  deviceControlMap.delete(key);
  if (keyboardOwner === c) keyboardOwner = null;
}

// ---- Keyboard ------------------------------------------------------------------------------

let keyboardOwner: ScreenController | null = null;
const repeats = new Map<number, number>();
let focusChangedAt = -Infinity;
let composing = false;

export function focusChanged(now = Date.now()): void {
  focusChangedAt = now;
}
export function setComposing(on: boolean): void {
  composing = on;
}

function disabledControl(): boolean {
  let el: Element | null = document.activeElement;
  for (let i = 0; el && i < 6; i++, el = el.parentElement) if (el.classList?.contains('disabledControl')) return true;
  return false;
}

// Step Y: one key press or release, from the body or from the text input ("inputKeyborad").
export async function onKey(e: KeyboardEvent, isKeyCharacter = false): Promise<void> {
  if (!ctx.renderImage() || composing || e.isComposing) return;
  if (!ctx.current() && !ctx.settings().smoothControl) return;
  if (disabledControl()) return;
  let k = e.code || e.key;
  if (k === 'NumpadEnter') k = 'Enter';
  if (MODIFIERS.has(k) || (e.ctrlKey && ARROWS.has(k))) return;
  const press = e.type === 'keydown';
  if (k === 'Escape') {
    if (runsStartedAction(keyboardOwner?.options.phone)) return;
    if (press)
      recorderHooks.buffer([
        { eventType: 'aloneAction.event.backDown', event: Array.from(BACK_DOWN), delay: 0 },
        { eventType: 'aloneAction.event.backUp', event: Array.from(BACK_UP), delay: BUTTON_UP_DELAY_MS },
      ]);
    sendKeyTargets(press ? BACK_DOWN : BACK_UP, 'Escape', press);
    return;
  }
  if (Date.now() - focusChangedAt < RIGHT_CLICK_MS) return;
  if (press && !NAVIGATION.has(k) && !e.ctrlKey && !isKeyCharacter) return;
  if (e.ctrlKey && k === 'KeyV') return;
  const keycode = androidKeyCode(k);
  if (keycode === undefined) return;
  let repeat = 0;
  if (press && e.repeat) {
    repeat = (repeats.get(keycode) ?? 0) + 1;
    repeats.set(keycode, repeat);
  } else if (!press) repeats.delete(keycode);
  const bytes = new KeyCodeControlMessage(press ? ACTION_DOWN : ACTION_UP, keycode, repeat, metaState(e)).toBuffer();
  recorderHooks.record({ type: 'textInput', event: Array.from(bytes), key: k, mode: e.type });
  await sendKeyTargets(bytes, k, press);
}

// Text composed in the phone text field: one text message to the targets, with the keyboard's
// delays and staggering, and its row for the recorder.
export function sendComposedText(bytes: Uint8Array, text: string): Promise<void> {
  recorderHooks.record({ type: 'textComposition', event: Array.from(bytes), text, isCtrlV: false, mode: 'text' });
  return sendKeyTargets(bytes, 'Text', true);
}

async function sendKeyTargets(bytes: Uint8Array, k: string, press: boolean): Promise<void> {
  const controlled = controlledPhone();
  const targets = ctx.altKey() && controlled ? [controlled] : getAllSelectDevices();
  const staggered = isStaggered('keyboard');
  const random = hasRandomDelay('keyboard');
  await Promise.all(
    targets.map(async (phone, i) => {
      if (i > 0 && random) await new Promise((r) => setTimeout(r, drawInt(ctx.delayTime())));
      if (k === 'Enter') {
        if (!press) return;
        let result: unknown;
        try {
          result = await ctx.inputEnter(phone.serial);
        } catch {
          result = undefined;
        }
        if (Number(result) === 1) return;
      }
      if (!staggered) sendControlEvent(phone.serial, bytes, { delay: 0 });
      else staggeredSend(sendControlEvent(phone.serial, bytes, { delay: staggerDelay(i) }, { immediate: false }), i, 'single');
    }),
  );
}

// For tests: forget every controller and what input remembered.
export function resetInput(): void {
  for (const c of deviceControlMap.values()) c.destroy();
  deviceControlMap.clear();
  keyboardOwner = null;
  oneControl = null;
  delays.clear();
  offsets.clear();
  repeats.clear();
  cancelStaggered();
  focusChangedAt = -Infinity;
  composing = false;
  pointer.pressed = false;
  pointer.inside = false;
  pointer.mask = 0;
  pointer.owner = null;
}
