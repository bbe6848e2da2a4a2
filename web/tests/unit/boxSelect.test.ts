// Wall selection on a list of real cell elements: clicks with and without ctrlSelect, Shift ranges
// across groups, rectangles (and one too small to count), Ctrl+A and its refusals.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BoxSelect, selectionCanvas, shiftRange } from '@/components/wall/boxSelect';

// Three groups A, B, C of four cells each, one group per 100 px row, cells 50 px wide.
const GROUPS = ['A', 'B', 'C'].map((g) => [1, 2, 3, 4].map((n) => `${g}-${g}${n}`));
let selected: string[];
let ctrlSelect: boolean;
let allowed: boolean;
let list: HTMLElement;
let box: BoxSelect;

const rect = (left: number, top: number, w: number, h: number) =>
  ({ left, top, width: w, height: h, right: left + w, bottom: top + h, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

beforeEach(() => {
  vi.useFakeTimers();
  selected = [];
  ctrlSelect = false;
  allowed = true;
  list = document.createElement('div');
  list.getBoundingClientRect = () => rect(0, 0, 1000, 1000);
  GROUPS.forEach((keys, pI) =>
    keys.forEach((key, rI) => {
      const el = document.createElement('div');
      Object.assign(el.dataset, { key, pI: String(pI), rI: String(rI), onlySerial: key.slice(2) });
      el.getBoundingClientRect = () => rect(rI * 60, pI * 100, 50, 90);
      list.appendChild(el);
    }),
  );
  document.body.appendChild(list);
  box = new BoxSelect(list, {
    groups: () => GROUPS,
    selectedKeys: () => selected,
    disabled: () => false,
    ctrlAAllowed: () => allowed,
    ctrlSelect: () => ctrlSelect,
    smoothControl: () => false,
    change: (keys) => (selected = keys),
    pause: () => {},
  });
});

afterEach(() => {
  box.destroy();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const at = (pI: number, rI: number) => ({ x: rI * 60 + 25, y: pI * 100 + 45 });
const ev = (type: string, x: number, y: number, init: MouseEventInit = {}) =>
  new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true, ...init });

async function click(pI: number, rI: number, init: MouseEventInit = {}): Promise<void> {
  const { x, y } = at(pI, rI);
  await box.press(ev('mousedown', x, y, init));
  document.dispatchEvent(ev('mouseup', x, y, init));
}

async function drag(from: { x: number; y: number }, to: { x: number; y: number }, init: MouseEventInit = {}): Promise<void> {
  await box.press(ev('mousedown', from.x, from.y, init));
  document.dispatchEvent(ev('mousemove', to.x, to.y, init));
  document.dispatchEvent(ev('mouseup', to.x, to.y, init));
}

describe('wall selection', () => {
  it.each([
    [false, {}, ['A-A1', 'A-A2', 'A-A3']],
    [true, {}, ['A-A3']],
    [true, { ctrlKey: true }, ['A-A1', 'A-A2', 'A-A3']],
  ])('three clicks with ctrlSelect %s %o', async (on, init, expected) => {
    ctrlSelect = on;
    for (const rI of [0, 1, 2]) await click(0, rI, init);
    expect(selected).toEqual(expected);
  });

  it('a click on a selected cell removes it', async () => {
    await click(1, 1);
    await click(1, 1);
    expect(selected).toEqual([]);
  });

  it('Shift-click selects across groups from the anchor', async () => {
    await click(0, 2);
    await click(2, 1, { shiftKey: true });
    expect(selected).toEqual(['A-A3', 'A-A4', 'B-B1', 'B-B2', 'B-B3', 'B-B4', 'C-C1', 'C-C2']);
    // The anchor stays; backwards within one group works too.
    expect(shiftRange(GROUPS, { pI: 1, rI: 3 }, { pI: 1, rI: 1 })).toEqual(['B-B2', 'B-B3', 'B-B4']);
    expect(shiftRange(GROUPS, null, { pI: 1, rI: 1 })).toEqual(['B-B2']);
  });

  it('a rectangle selects the cells it touches; Ctrl adds what was selected at the press', async () => {
    // From empty space right of group A over the first two cells of groups B and C.
    await drag({ x: 5, y: 95 }, { x: 70, y: 250 });
    expect(selected).toEqual(['B-B1', 'B-B2', 'C-C1', 'C-C2']);
    await click(0, 3);
    await drag({ x: 5, y: 95 }, { x: 20, y: 150 }, { ctrlKey: true });
    expect([...selected].sort()).toEqual(['A-A4', 'B-B1', 'B-B2', 'C-C1', 'C-C2']);
    // Without Ctrl the rectangle's cells replace the selection.
    await drag({ x: 5, y: 95 }, { x: 20, y: 150 });
    expect(selected).toEqual(['B-B1']);
  });

  it('the drawing layer is shown only while a rectangle is drawn', async () => {
    const layer = selectionCanvas();
    box.canvas = layer.canvas;
    expect(layer.canvas.style.display).toBe('none');
    await box.press(ev('mousedown', 5, 95));
    document.dispatchEvent(ev('mousemove', 70, 250));
    expect(layer.canvas.style.display).toBe('');
    document.dispatchEvent(ev('mouseup', 70, 250));
    vi.advanceTimersByTime(0);
    expect(layer.canvas.style.display).toBe('none');
    layer.remove();
  });

  it('a rectangle of 4 × 4 px changes nothing beyond the click', async () => {
    await drag(at(0, 0), { x: at(0, 0).x + 4, y: at(0, 0).y + 4 });
    expect(selected).toEqual(['A-A1']);
  });

  it('Ctrl+A selects every cell, unless it is refused', () => {
    allowed = false;
    document.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', ctrlKey: true }));
    expect(selected).toEqual([]);
    allowed = true;
    document.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', ctrlKey: true }));
    expect(selected).toHaveLength(12);
  });
});
