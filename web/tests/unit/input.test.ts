// Input as the phones receive it: key codes, the mapping of a view position onto phones of other
// sizes and orientations, the control targets, pointer gestures through the screen controllers
// (taps on every target, staggering, offsets, home and back buttons), the wheel and the keyboard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bindChannel, resetChannel } from '@/wire/channel';
import { readScroll, readTouch, HOME_DOWN, HOME_UP, BACK_DOWN, BACK_UP } from '@/wire/control';
import {
  androidKeyCode,
  bindInput,
  getAllSelectDevices,
  normalise,
  onKey,
  phoneTasks,
  registerController,
  resetInput,
  toPhone,
  updateOneControl,
  type InputPhone,
  type InputSettings,
} from '@/wire/input';

vi.mock('@/wire/channel', async (original) => {
  const real = (await original()) as typeof import('@/wire/channel');
  const sendKeyEvent = (record: any, immediate = true) => {
    const out = real.sendKeyEvent(record, false);
    if (immediate) (globalThis as any).__sent.push({ ...out, at: Date.now() });
    return out;
  };
  return {
    ...real,
    sendKeyEvent,
    sendControlEvent: (serial: string, bytes: ArrayLike<number>, extra: any = {}, options: any = {}) =>
      sendKeyEvent({ ...extra, code: 0, serial, delay: extra.delay || 0, event: Array.from(bytes) }, options.immediate ?? true),
  };
});

let sent: any[];
let settings: InputSettings;
let current: InputPhone | null;
let selected: InputPhone[];
let hovered: InputPhone | null;
let alt: boolean;
let enterResult: unknown;
const P1: InputPhone = { serial: 'p1', onlySerial: 'p1', width: 1170, height: 2532 };
const P2: InputPhone = { serial: 'p2', onlySerial: 'p2', width: 750, height: 1334 };
const P3: InputPhone = { serial: 'p3', onlySerial: 'p3', width: 2532, height: 1170 };

beforeEach(() => {
  vi.useFakeTimers();
  (globalThis as any).__sent = sent = [];
  settings = { delaySyncSwitch: false, delaySyncInterval: 0, randomDelay: false, randomOffset: false, smoothControl: false, smailRightFn: 'menu' };
  current = null;
  selected = [];
  hovered = null;
  alt = false;
  enterResult = 0;
  bindChannel({ currentSerial: () => current?.serial, smailFps: () => 10, isCloudClient: () => false });
  bindInput({
    settings: () => settings,
    delaySwitch: () => ({}),
    current: () => current,
    selectAll: () => selected,
    hovered: () => hovered,
    altKey: () => alt,
    menuOpen: () => false,
    renderImage: () => true,
    inputEnter: async () => enterResult,
    random: () => 0,
  });
  phoneTasks.of = () => undefined;
});

afterEach(() => {
  resetInput();
  resetChannel();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

// A touch layer of w × h at the window's top-left corner.
function layer(w: number, h: number): HTMLElement {
  const el = document.createElement('div');
  el.getBoundingClientRect = () => ({ left: 0, top: 0, width: w, height: h, right: w, bottom: h, x: 0, y: 0, toJSON: () => ({}) });
  document.body.appendChild(el);
  return el;
}

const mouse = (type: string, x: number, y: number, buttons: number, button = 0) =>
  new MouseEvent(type, { clientX: x, clientY: y, buttons, button, bubbles: true, cancelable: true });

function click(el: HTMLElement, x: number, y: number): void {
  el.dispatchEvent(mouse('mousedown', x, y, 1));
  el.dispatchEvent(mouse('mouseup', x, y, 0));
}

const touches = () => sent.filter((r) => r.event[0] === 2).map((r) => ({ serial: r.serial, ...readTouch(r.event), delay: r.delay, at: r.at }));

describe('key codes', () => {
  it.each([
    ['KeyA', 29], ['KeyZ', 54], ['Digit0', 7], ['Digit9', 16], ['Numpad0', 144], ['Numpad9', 153], ['F1', 131], ['F12', 142],
    ['Backspace', 67], ['Enter', 66], ['Space', 62], ['Tab', 61], ['ArrowUp', 19], ['Escape', 111], ['F13', undefined], ['Unknown', undefined],
  ])('%s → %s', (code, expected) => expect(androidKeyCode(code)).toBe(expected));
});

describe('mapping', () => {
  it('lands the same relative place on phones of other sizes and orientations', () => {
    const n = normalise(117, 253, 234, 506, 0, false);
    expect(n).toMatchObject({ x: 117, y: 253, w: 234, h: 506 });
    expect(toPhone(n, 1170, 2532, false, true)).toEqual({ x: 585, y: 1266 });
    expect(toPhone(n, 750, 1334, false, false)).toEqual({ x: 375, y: 667 });
    // A landscape second target is turned: (b, H − a).
    expect(toPhone({ x: 0.25, y: 0.5, w: 1, h: 1, horizontal: false }, 2532, 1170, false, false)).toEqual({ x: 1266, y: 877.5 });
  });

  it.each([
    // rotation, big landscape view, expected normalised point of (10, 20) on a 100 × 200 layer
    [0, false, { x: 10, y: 20 }],
    [90, false, { x: 20, y: 190 }],
    [180, false, { x: 90, y: 180 }],
    [-90, false, { x: 80, y: 10 }],
    [0, true, { x: 80, y: 10 }],
    [90, true, { x: 10, y: 20 }],
  ])('rotation %s (big landscape %s)', (rotate, bigLandscape, expected) => {
    expect(normalise(10, 20, 100, 200, rotate, bigLandscape)).toMatchObject(expected);
  });

  it('keeps points on the phone', () => {
    expect(toPhone({ x: -5, y: 900, w: 100, h: 200, horizontal: false }, 100, 200, false, true)).toEqual({ x: 0, y: 200 });
  });
});

describe('control targets', () => {
  it('follow the selection, the big screen, Alt and the phones’ tasks', () => {
    // Smooth control off: the selection only while there is a current phone, the big screen's first.
    selected = [P1, P2];
    expect(getAllSelectDevices()).toEqual([]);
    current = P2;
    registerController({ phone: P2, control: true, type: 'big', rotate: 0, layer: layer(10, 10) });
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p2', 'p1']);
    // Alt alone: only the current phone, also through the one-control phone.
    updateOneControl({ altKey: true, shiftKey: false, ctrlKey: false, metaKey: false });
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p2']);
    updateOneControl({ altKey: true, shiftKey: true, ctrlKey: false, metaKey: false });
    expect(getAllSelectDevices()).toHaveLength(2);
    // A started recorded action takes its phone out; an automatic swipe does not.
    phoneTasks.of = (k) => (k === 'p1' ? { taskType: 'action', isStart: true } : { taskType: 'autoTouch', isStart: true });
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p2']);
  });

  it('with smooth control the hovered phone leads or stands alone', () => {
    settings.smoothControl = true;
    selected = [P1, P2];
    hovered = P2;
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p2', 'p1']);
    hovered = P3;
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p3']);
    registerController({ phone: P1, control: true, type: 'big', rotate: 0, layer: layer(10, 10) });
    hovered = null;
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p1', 'p2']);
    hovered = P3;
    expect(getAllSelectDevices().map((p) => p.serial)).toEqual(['p3']);
  });
});

describe('pointer gestures', () => {
  // The big screen shows P1 at 234 × 506; every phone has a cell.
  function wall(): HTMLElement {
    current = P1;
    selected = [P1, P2, P3];
    const big = layer(234, 506);
    registerController({ phone: P1, control: true, type: 'big', rotate: 0, layer: big });
    for (const p of [P1, P2, P3]) registerController({ phone: p, control: true, type: 'smail', rotate: 0, layer: layer(50, 100) });
    return big;
  }

  it('one click is one tap on each target at its own point', () => {
    click(wall(), 117, 253);
    const t = touches();
    expect(t.map((r) => [r.serial, r.action, r.x, r.y, r.width, r.height, r.pressure])).toEqual([
      ['p1', 0, 585, 1266, 1170, 2532, 65535],
      ['p2', 0, 375, 667, 750, 1334, 65535],
      ['p3', 0, 1266, 585, 2532, 1170, 65535],
      ['p1', 1, 585, 1266, 1170, 2532, 0],
      ['p2', 1, 375, 667, 750, 1334, 0],
      ['p3', 1, 1266, 585, 2532, 1170, 0],
    ]);
    expect(t.every((r) => r.delay === 0)).toBe(true);
  });

  it('staggered at 2 s, the second and third phones get the gesture 2 s and 4 s later, moves with their spacing', () => {
    settings.delaySyncSwitch = true;
    settings.delaySyncInterval = 2;
    const big = wall();
    const t0 = Date.now();
    big.dispatchEvent(mouse('mousedown', 100, 100, 1));
    vi.advanceTimersByTime(30);
    big.dispatchEvent(mouse('mousemove', 100, 150, 1));
    big.dispatchEvent(mouse('mouseup', 100, 150, 0));
    expect(touches().map((r) => r.serial)).toEqual(['p1', 'p1', 'p1']);
    vi.advanceTimersByTime(2000);
    expect(touches().filter((r) => r.serial === 'p2').map((r) => [r.action, r.delay, r.at - t0])).toEqual([
      [0, 0, 2030],
      [2, 30, 2030],
      [1, 0, 2030],
    ]);
    expect(touches().some((r) => r.serial === 'p3')).toBe(false);
    vi.advanceTimersByTime(2000);
    expect(touches().filter((r) => r.serial === 'p3').map((r) => [r.action, r.at - t0])).toEqual([
      [0, 4030],
      [2, 4030],
      [1, 4030],
    ]);
  });

  it('turning staggering off drops what waits', () => {
    settings.delaySyncSwitch = true;
    settings.delaySyncInterval = 2;
    click(wall(), 10, 10);
    resetInput();
    vi.advanceTimersByTime(5000);
    expect(touches().map((r) => r.serial)).toEqual(['p1', 'p1']);
  });

  it('a random offset near the edge stays on the phone', () => {
    settings.randomOffset = true;
    current = P2;
    selected = [P2];
    const el = layer(75, 133.4);
    registerController({ phone: P2, control: true, type: 'big', rotate: 0, layer: el });
    click(el, 0.1, 50);
    // random() = 0: offset 2 × (750 / 750), negative sign.
    expect(touches().map((r) => r.x)).toEqual([0, 0]);
  });

  it('a middle press presses home on every target; a quick right click on the big screen goes back', () => {
    const big = wall();
    big.dispatchEvent(mouse('mousedown', 10, 10, 4, 1));
    big.dispatchEvent(mouse('mouseup', 10, 10, 0, 1));
    vi.advanceTimersByTime(60);
    const home = sent.filter((r) => r.event[0] === 0).map((r) => [r.serial, r.event.join()]);
    expect(home).toEqual([
      ...[P1, P2, P3].map((p) => [p.serial, Array.from(HOME_DOWN).join()]),
      ...[P1, P2, P3].map((p) => [p.serial, Array.from(HOME_UP).join()]),
    ]);
    expect(touches()).toEqual([]);
    sent.length = 0;
    big.dispatchEvent(mouse('mousedown', 10, 10, 2, 2));
    big.dispatchEvent(mouse('mouseup', 10, 10, 0, 2));
    vi.advanceTimersByTime(60);
    expect(sent.map((r) => r.event.join())).toEqual([
      ...Array(3).fill(Array.from(BACK_DOWN).join()),
      ...Array(3).fill(Array.from(BACK_UP).join()),
    ]);
    sent.length = 0;
    big.dispatchEvent(mouse('mousedown', 10, 10, 2, 2));
    vi.advanceTimersByTime(400);
    big.dispatchEvent(mouse('mouseup', 10, 10, 0, 2));
    vi.advanceTimersByTime(60);
    expect(sent).toEqual([]);
  });

  it('leaving the view while pressed ends the touch at the edge', () => {
    const big = wall();
    big.dispatchEvent(mouse('mousedown', 100, 100, 1));
    big.dispatchEvent(mouse('mouseleave', 300, 100, 1));
    const last = touches().filter((r) => r.serial === 'p1').at(-1)!;
    expect([last.action, last.x]).toEqual([1, 1170]);
  });

  it('the wheel scrolls every target', () => {
    const big = wall();
    const wheel = new WheelEvent('wheel', { deltaY: 120, bubbles: true });
    Object.defineProperties(wheel, { clientX: { value: 117 }, clientY: { value: 253 } });
    big.dispatchEvent(wheel);
    const scrolls = sent.filter((r) => r.event[0] === 3).map((r) => ({ serial: r.serial, ...readScroll(r.event) }));
    expect(scrolls.map((s) => [s.serial, s.x, s.y, s.vScroll, s.hScroll])).toEqual([
      ['p1', 585, 1266, -32767, 0],
      ['p2', 375, 667, -32767, 0],
      ['p3', 1266, 585, -32767, 0],
    ]);
  });
});

describe('keyboard', () => {
  const key = (type: string, code: string, init: KeyboardEventInit = {}) => new KeyboardEvent(type, { code, key: code, ...init });
  beforeEach(() => {
    current = P1;
    selected = [P1, P2];
  });

  it('characters travel as text; Backspace goes down and up and counts its repeats', async () => {
    await onKey(key('keydown', 'KeyA'));
    expect(sent).toEqual([]);
    await onKey(key('keydown', 'Backspace'));
    await onKey(key('keydown', 'Backspace', { repeat: true }));
    await onKey(key('keydown', 'Backspace', { repeat: true }));
    await onKey(key('keyup', 'Backspace'));
    const p1 = sent.filter((r) => r.serial === 'p1').map((r) => r.event);
    // type 0, action, keycode 67, repeat
    expect(p1.map((e) => [e[1], e[5], e[9]])).toEqual([
      [0, 67, 0],
      [0, 67, 1],
      [0, 67, 2],
      [1, 67, 0],
    ]);
    expect(sent.filter((r) => r.serial === 'p2')).toHaveLength(4);
  });

  it('Enter goes through input_enter and sends a key only when that does not answer 1', async () => {
    enterResult = 1;
    await onKey(key('keydown', 'Enter'));
    await onKey(key('keyup', 'Enter'));
    expect(sent).toEqual([]);
    enterResult = 0;
    await onKey(key('keydown', 'NumpadEnter'));
    expect(sent.map((r) => [r.serial, r.event[5]])).toEqual([
      ['p1', 66],
      ['p2', 66],
    ]);
  });

  it('Escape sends back down and up', async () => {
    await onKey(key('keydown', 'Escape'));
    await onKey(key('keyup', 'Escape'));
    expect(sent.map((r) => r.event.join())).toEqual([
      Array.from(BACK_DOWN).join(),
      Array.from(BACK_DOWN).join(),
      Array.from(BACK_UP).join(),
      Array.from(BACK_UP).join(),
    ]);
  });
});
