// Control messages: the byte strings the page puts into a KeyEvent's `event` (code 0) for every
// touch, wheel step, key, text and phone button. Multi-byte numbers are big-endian. A number that
// does not fit its field fails the building with a RangeError (nothing is sent for that input);
// fractional numbers are truncated toward zero when written.

export const TYPE_KEYCODE = 0;
export const TYPE_TEXT = 1;
export const TYPE_TOUCH = 2;
export const TYPE_SCROLL = 3;
export const TYPE_BACK_OR_SCREEN_ON = 4;
export const TYPE_EXPAND_NOTIFICATION_PANEL = 5;
export const TYPE_EXPAND_SETTINGS_PANEL = 6;
export const TYPE_COLLAPSE_PANELS = 7;
export const TYPE_GET_CLIPBOARD = 8;
export const TYPE_SET_CLIPBOARD = 9;
export const TYPE_SET_SCREEN_POWER_MODE = 10;
export const TYPE_ROTATE_DEVICE = 11;
export const TYPE_CHANGE_STREAM_PARAMETERS = 101;
export const TYPE_PUSH_FILE = 102;

export const ACTION_DOWN = 0;
export const ACTION_UP = 1;
export const ACTION_MOVE = 2;

export const BUTTON_PRIMARY = 1;
export const BUTTON_SECONDARY = 2;
export const BUTTON_TERTIARY = 4;

// The page's one pointer number, and the fixed bytes before it in every touch message.
export const POINTER_NUMBER = 33;
const POINTER_PREFIX = [0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43];

export const KEYCODE_HOME = 3;

// A field writer that refuses what does not fit instead of wrapping it.
class Writer {
  readonly bytes: Uint8Array;
  private readonly view: DataView;
  private at = 0;

  constructor(length: number) {
    this.bytes = new Uint8Array(length);
    this.view = new DataView(this.bytes.buffer);
  }

  private fit(value: number, bits: number, signed: boolean, field: string): number {
    const n = Math.trunc(Number(value));
    const lo = signed ? -(2 ** (bits - 1)) : 0;
    const hi = signed ? 2 ** (bits - 1) - 1 : 2 ** bits - 1;
    if (!Number.isFinite(n) || n < lo || n > hi) {
      throw new RangeError(`${field} ${String(value)} is outside ${lo} … ${hi}`);
    }
    return n;
  }

  u8(value: number, field: string, signed = false): this {
    const n = this.fit(value, 8, signed, field);
    if (signed) this.view.setInt8(this.at, n);
    else this.view.setUint8(this.at, n);
    this.at += 1;
    return this;
  }

  u16(value: number, field: string, signed = false): this {
    const n = this.fit(value, 16, signed, field);
    if (signed) this.view.setInt16(this.at, n);
    else this.view.setUint16(this.at, n);
    this.at += 2;
    return this;
  }

  u32(value: number, field: string, signed = false): this {
    const n = this.fit(value, 32, signed, field);
    if (signed) this.view.setInt32(this.at, n);
    else this.view.setUint32(this.at, n);
    this.at += 4;
    return this;
  }

  raw(values: ArrayLike<number>): this {
    this.bytes.set(values, this.at);
    this.at += values.length;
    return this;
  }
}

// The page's own UTF-8: below 0x80 one byte, below 0x800 two, a high surrogate followed by a low
// one the four-byte form of the pair, every other code unit (a lone surrogate too) three bytes.
export function utf8Encode(text: string | null | undefined): Uint8Array {
  const out: number[] = [];
  const s = text ?? '';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) {
      out.push(c);
    } else if (c < 0x800) {
      out.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      const cp = 0x10000 + ((c - 0xd800) << 10) + (s.charCodeAt(i + 1) - 0xdc00);
      i++;
      out.push(0xf0 | (cp >> 18), 0x80 | ((cp >> 12) & 0x3f), 0x80 | ((cp >> 6) & 0x3f), 0x80 | (cp & 0x3f));
    } else {
      out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
    }
  }
  return Uint8Array.from(out);
}

export class Point {
  x: number;
  y: number;
  constructor(x: number, y: number) {
    this.x = Math.round(x);
    this.y = Math.round(y);
  }
  equals(other: Point): boolean {
    return this.x === other.x && this.y === other.y;
  }
  distance(other: Point): number {
    return Math.hypot(this.x - other.x, this.y - other.y);
  }
  toString(): string {
    return `Point{x=${this.x}, y=${this.y}}`;
  }
}

export class Size {
  width: number;
  height: number;
  canvasW: number;
  canvasH: number;
  constructor(width: number, height: number, canvasW = 0, canvasH = 0) {
    this.width = width;
    this.height = height;
    this.canvasW = canvasW;
    this.canvasH = canvasH;
  }
  toString(): string {
    return `Size{width=${this.width}, height=${this.height}}`;
  }
}

export class Position {
  point: Point;
  screenSize: Size;
  device: unknown;
  constructor(point: Point, screenSize: Size, device?: unknown) {
    this.point = point;
    this.screenSize = screenSize;
    this.device = device;
  }
  toJSON(): unknown {
    return { point: { x: this.point.x, y: this.point.y }, screenSize: { width: this.screenSize.width, height: this.screenSize.height } };
  }
  toString(): string {
    return `Position{point=${this.point}, screenSize=${this.screenSize}}`;
  }
}

export class ControlMessage {
  readonly type: number;
  constructor(type: number) {
    this.type = type;
  }
  toBuffer(): Uint8Array {
    throw new Error('Not implemented');
  }
  toString(): string {
    return `ControlMessage{type=${this.type}}`;
  }
  toJSON(): Record<string, unknown> {
    return { type: this.type };
  }
}

export class KeyCodeControlMessage extends ControlMessage {
  constructor(
    readonly action: number,
    readonly keycode: number,
    readonly repeat = 0,
    readonly metaState = 0,
  ) {
    super(TYPE_KEYCODE);
  }
  override toBuffer(): Uint8Array {
    return new Writer(14)
      .u8(this.type, 'type', true)
      .u8(this.action, 'action', true)
      .u32(this.keycode, 'keycode', true)
      .u32(this.repeat, 'repeat', true)
      .u32(this.metaState, 'metaState', true).bytes;
  }
  override toString(): string {
    return `KeyCodeControlMessage{action=${this.action}, keycode=${this.keycode}, metaState=${this.metaState}, repeat=${this.repeat}}`;
  }
  override toJSON(): Record<string, unknown> {
    return { type: this.type, action: this.action, keycode: this.keycode, metaState: this.metaState, repeat: this.repeat };
  }
}

export class TextControlMessage extends ControlMessage {
  constructor(readonly text?: string | null) {
    super(TYPE_TEXT);
  }
  override toBuffer(): Uint8Array {
    const text = utf8Encode(this.text);
    return new Writer(5 + text.length).u8(this.type, 'type', true).u32(text.length, 'length', true).raw(text).bytes;
  }
  override toString(): string {
    return `TextControlMessage{text=${this.text ?? ''}}`;
  }
  override toJSON(): Record<string, unknown> {
    return { type: this.type, text: this.text ?? '' };
  }
}

// The fields of a touch message as the field builder takes them and the reader gives them.
export interface TouchFields {
  type: number;
  action: number;
  pointerId: number[];
  x: number;
  y: number;
  width: number;
  height: number;
  pressure: number; // the written value, 0 … 65535
  buttons: number;
}

export function touchFromFields(f: TouchFields): Uint8Array {
  if (f.pointerId.length !== 8) throw new RangeError(`pointer id has ${f.pointerId.length} bytes, not 8`);
  const w = new Writer(32).u8(f.type, 'type').u8(f.action, 'action');
  for (const b of f.pointerId) w.u8(b, 'pointer id');
  return w
    .u32(f.x, 'x')
    .u32(f.y, 'y')
    .u16(f.width, 'width')
    .u16(f.height, 'height')
    .u16(f.pressure, 'pressure')
    .u32(f.buttons, 'action button')
    .u32(f.buttons, 'buttons').bytes;
}

export function readTouch(bytes: ArrayLike<number>): TouchFields {
  if (bytes.length < 32) throw new RangeError(`a touch message has 32 bytes, not ${bytes.length}`);
  const v = new DataView(Uint8Array.from(bytes).buffer);
  return {
    type: v.getUint8(0),
    action: v.getUint8(1),
    pointerId: Array.from(Uint8Array.from(bytes).slice(2, 10)),
    x: v.getUint32(10),
    y: v.getUint32(14),
    width: v.getUint16(18),
    height: v.getUint16(20),
    pressure: v.getUint16(22),
    buttons: v.getUint32(28),
  };
}

export class TouchControlMessage extends ControlMessage {
  constructor(
    readonly action: number,
    readonly pointerNumber: number,
    readonly position: Position,
    readonly pressure: number, // 0 or 1
    readonly buttons: number,
  ) {
    super(TYPE_TOUCH);
  }
  get pointerId(): number[] {
    return [...POINTER_PREFIX, this.pointerNumber];
  }
  override toBuffer(): Uint8Array {
    return touchFromFields({
      type: this.type,
      action: this.action,
      pointerId: this.pointerId,
      x: this.position.point.x,
      y: this.position.point.y,
      width: this.position.screenSize.width,
      height: this.position.screenSize.height,
      pressure: this.pressure * 65535,
      buttons: this.buttons,
    });
  }
  override toString(): string {
    return `TouchControlMessage{action=${this.action}, pointerId=${this.pointerNumber}, position=${this.position}, pressure=${this.pressure}, buttons=${this.buttons}}`;
  }
  override toJSON(): Record<string, unknown> {
    return {
      type: this.type,
      action: this.action,
      pointerId: this.pointerNumber,
      position: this.position.toJSON(),
      pressure: this.pressure,
      buttons: this.buttons,
    };
  }
}

export interface ScrollFields {
  type: number;
  x: number;
  y: number;
  width: number;
  height: number;
  hScroll: number;
  vScroll: number;
}

export function scrollFromFields(f: ScrollFields): Uint8Array {
  return new Writer(21)
    .u8(f.type, 'type')
    .u32(f.x, 'x')
    .u32(f.y, 'y')
    .u16(f.width, 'width')
    .u16(f.height, 'height')
    .u16(f.hScroll, 'hScroll', true)
    .u16(f.vScroll, 'vScroll', true).bytes;
}

export function readScroll(bytes: ArrayLike<number>): ScrollFields {
  if (bytes.length < 21) throw new RangeError(`a scroll message has 21 bytes, not ${bytes.length}`);
  const v = new DataView(Uint8Array.from(bytes).buffer);
  return {
    type: v.getUint8(0),
    x: v.getUint32(1),
    y: v.getUint32(5),
    width: v.getUint16(9),
    height: v.getUint16(11),
    hScroll: v.getInt16(13),
    vScroll: v.getInt16(15),
  };
}

// The amount written for a wheel delta: towards the user (positive delta) −32767, away +32767.
export function scrollAmount(delta: number): number {
  if (delta > 0) return -32767;
  if (delta < 0) return 32767;
  return 0;
}

export class ScrollControlMessage extends ControlMessage {
  constructor(
    readonly position: Position,
    readonly hScroll: number,
    readonly vScroll: number,
  ) {
    super(TYPE_SCROLL);
  }
  override toBuffer(): Uint8Array {
    return scrollFromFields({
      type: this.type,
      x: this.position.point.x,
      y: this.position.point.y,
      width: this.position.screenSize.width,
      height: this.position.screenSize.height,
      hScroll: this.hScroll,
      vScroll: this.vScroll,
    });
  }
  override toString(): string {
    return `ScrollControlMessage{hScroll=${this.hScroll}, vScroll=${this.vScroll}, position=${this.position}}`;
  }
  override toJSON(): Record<string, unknown> {
    return { type: this.type, position: this.position.toJSON(), hScroll: this.hScroll, vScroll: this.vScroll };
  }
}

export class BackOrScreenOnControlMessage extends ControlMessage {
  constructor(readonly action: number) {
    super(TYPE_BACK_OR_SCREEN_ON);
  }
  override toBuffer(): Uint8Array {
    return new Writer(2).u8(this.type, 'type').u8(this.action, 'action').bytes;
  }
  override toJSON(): Record<string, unknown> {
    return { type: this.type, action: this.action };
  }
}

export type TouchKind = 'mousedown' | 'mousemove' | 'mouseup';

// A touch made by the page itself (swipes): the point is kept within the phone's size.
export function syntheticTouch(x: number, y: number, phone: { width: number; height: number }, kind: TouchKind): Uint8Array {
  const up = kind === 'mouseup';
  return touchFromFields({
    type: TYPE_TOUCH,
    action: kind === 'mousedown' ? ACTION_DOWN : up ? ACTION_UP : ACTION_MOVE,
    pointerId: [...POINTER_PREFIX, POINTER_NUMBER],
    x: Math.min(x, phone.width),
    y: Math.min(y, phone.height),
    width: phone.width,
    height: phone.height,
    pressure: up ? 0 : 65535,
    buttons: up ? 0 : 1,
  });
}

// The phone buttons: down, then the up 50 ms later.
export const HOME_DOWN = new KeyCodeControlMessage(ACTION_DOWN, KEYCODE_HOME).toBuffer();
export const HOME_UP = new KeyCodeControlMessage(ACTION_UP, KEYCODE_HOME).toBuffer();
export const BACK_DOWN = new BackOrScreenOnControlMessage(ACTION_DOWN).toBuffer();
export const BACK_UP = new BackOrScreenOnControlMessage(ACTION_UP).toBuffer();
export const BUTTON_UP_DELAY_MS = 50;
