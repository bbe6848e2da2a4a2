// The control messages against the vectors the program's own tests read
// (tests/apple/fixtures/control_messages.json): every builder gives the bytes, the readers give
// the fields back, and what does not fit its field is refused.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  BACK_DOWN,
  BACK_UP,
  BackOrScreenOnControlMessage,
  ControlMessage,
  HOME_DOWN,
  HOME_UP,
  KeyCodeControlMessage,
  Point,
  Position,
  ScrollControlMessage,
  Size,
  TextControlMessage,
  TouchControlMessage,
  POINTER_NUMBER,
  TYPE_SCROLL,
  TYPE_TOUCH,
  readScroll,
  readTouch,
  scrollAmount,
  scrollFromFields,
  syntheticTouch,
  touchFromFields,
  type TouchKind,
} from '@/wire/control';

type Build = Record<string, any>;
interface Vector {
  name: string;
  build?: Build;
  bytes: number[];
  native: unknown;
}
const doc = JSON.parse(
  readFileSync(path.resolve('../tests/apple/fixtures/control_messages.json'), 'utf8'),
) as { vectors: Vector[]; rangeErrors: { name: string; build: Build }[] };

const pointerId = [0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 33];
const position = (b: Build) => new Position(new Point(0, 0), new Size(b.width, b.height));

function build(b: Build): Uint8Array {
  switch (b.kind) {
    case 'key':
      return new KeyCodeControlMessage(b.action, b.keycode, b.repeat, b.metaState).toBuffer();
    case 'text':
      return new TextControlMessage(b.units ? String.fromCharCode(...(b.units as number[])) : b.text).toBuffer();
    case 'touch': {
      // The coordinate mapping may leave fractions in a point after it was made.
      const pos = position(b);
      pos.point.x = b.x;
      pos.point.y = b.y;
      return new TouchControlMessage(b.action, POINTER_NUMBER, pos, b.pressure, b.buttons).toBuffer();
    }
    case 'touchFields':
      return touchFromFields({ type: TYPE_TOUCH, pointerId, ...b } as any);
    case 'synthetic':
      return syntheticTouch(b.x, b.y, { width: b.width, height: b.height }, b.event as TouchKind);
    case 'wheel': {
      const pos = position(b);
      pos.point.x = b.x;
      pos.point.y = b.y;
      return new ScrollControlMessage(pos, scrollAmount(b.deltaX), scrollAmount(b.deltaY)).toBuffer();
    }
    case 'scrollFields':
      return scrollFromFields({ type: TYPE_SCROLL, ...b } as any);
    case 'back':
      return new BackOrScreenOnControlMessage(b.action).toBuffer();
    default:
      throw new Error(`unknown kind ${String(b.kind)}`);
  }
}

describe('control messages', () => {
  const built = doc.vectors.filter((v) => v.build);

  it.each(built.map((v) => [v.name, v] as const))('%s', (_name, v) => {
    expect(Array.from(build(v.build!))).toEqual(v.bytes);
  });

  it('reads touch and scroll messages back into their fields', () => {
    for (const v of built) {
      const b = v.build!;
      if (v.bytes[0] === TYPE_TOUCH) {
        const f = readTouch(v.bytes);
        expect(touchFromFields(f), v.name).toEqual(Uint8Array.from(v.bytes));
        expect(f.pointerId).toEqual(pointerId);
        if (b.kind === 'touchFields') expect([f.x, f.y, f.width, f.height]).toEqual([b.x, b.y, b.width, b.height].map(Math.trunc));
      } else if (v.bytes[0] === TYPE_SCROLL) {
        const f = readScroll(v.bytes);
        expect(scrollFromFields(f), v.name).toEqual(Uint8Array.from(v.bytes));
        if (b.kind === 'scrollFields') expect([f.hScroll, f.vScroll]).toEqual([b.hScroll, b.vScroll]);
      }
    }
  });

  it.each(doc.rangeErrors.map((e) => [e.name, e.build] as const))('refuses %s', (_name, b) => {
    expect(() => build(b)).toThrow(RangeError);
  });

  it('has the fixed button messages and the base failure', () => {
    expect([Array.from(HOME_DOWN), Array.from(HOME_UP)]).toEqual([
      [0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0],
      [0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0],
    ]);
    expect([Array.from(BACK_DOWN), Array.from(BACK_UP)]).toEqual([
      [4, 0],
      [4, 1],
    ]);
    expect(() => new ControlMessage(5).toBuffer()).toThrow('Not implemented');
    expect(new ControlMessage(5).toJSON()).toEqual({ type: 5 });
  });

  it('rounds points when made and gives the JSON forms for logs', () => {
    const p = new Point(100.5, 200.4);
    expect([p.x, p.y]).toEqual([101, 200]);
    expect(p.equals(new Point(101, 200))).toBe(true);
    expect(new Point(0, 0).distance(new Point(3, 4))).toBe(5);
    const pos = new Position(p, new Size(1170, 2532, 390, 844));
    expect(JSON.parse(JSON.stringify(new TouchControlMessage(0, 33, pos, 1, 1)))).toEqual({
      type: 2,
      action: 0,
      pointerId: 33,
      position: { point: { x: 101, y: 200 }, screenSize: { width: 1170, height: 2532 } },
      pressure: 1,
      buttons: 1,
    });
    expect(new KeyCodeControlMessage(0, 67, 0, 1).toJSON()).toEqual({ type: 0, action: 0, keycode: 67, metaState: 1, repeat: 0 });
  });
});
