// The floating quick-reply window's kept place and height always fit the page's window; the side
// panel names groups by two characters.
import { describe, expect, it } from 'vitest';
import { defaultFloatHeight, defaultFloatPos, floatHeight, keepInside, sideGroupName } from '@/text/replyPanels';

const view = { width: 1400, height: 900 };
const size = { width: 240, height: 480 };

describe('floating window', () => {
  it('defaults to the centre and the smaller of 480 and 70 % of the window height', () => {
    expect(defaultFloatPos(view)).toEqual({ left: 700, top: 450 });
    expect(defaultFloatHeight(view)).toBe(480);
    expect(defaultFloatHeight({ width: 800, height: 500 })).toBe(350);
  });

  it.each([
    ['inside stays', { left: 100, top: 50 }, { left: 100, top: 50 }],
    ['the default centre is pulled in', { left: 700, top: 450 }, { left: 700, top: 420 }],
    ['past the right and bottom edges', { left: 5000, top: 5000 }, { left: 1160, top: 420 }],
    ['above and left of the window', { left: -30, top: -10 }, { left: 0, top: 0 }],
    ['a broken stored value falls back to the centre', { left: Number.NaN }, { left: 700, top: 420 }],
    ['nothing stored', null, { left: 700, top: 420 }],
  ])('%s', (_, place, want) => {
    expect(keepInside(place, size, view)).toEqual(want);
  });

  it('a window smaller than the panel keeps its top-left corner visible', () => {
    expect(keepInside({ left: 50, top: 50 }, size, { width: 200, height: 300 })).toEqual({ left: 0, top: 0 });
  });

  it.each([
    [100, 280],
    [279.6, 280],
    [500, 500],
    [5000, 900],
    [Number.NaN, 480],
  ])('a height of %s becomes %s', (wanted, want) => {
    expect(floatHeight(wanted, view)).toBe(want);
  });
});

it('the side panel names groups by their first two characters', () => {
  expect(['默认分组', 'A', '😀😀x', ''].map(sideGroupName)).toEqual(['默认', 'A', '😀😀', '']);
});
