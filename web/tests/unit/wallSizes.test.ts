// The wall's cell sizes and the big screen's frame, from the size table and the phones' sizes.
import { describe, expect, it } from 'vitest';
import {
  DEFAULT_LOT_OF_SIZE,
  bigScreenSize,
  cellViewSize,
  commonSize,
  deviceItemRenderSize,
  snapWidth,
} from '@/components/wall/sizes';

const lot = { width: 390, height: 844, sourceWidth: 1170, sourceHeight: 2532 };

describe('wall sizes', () => {
  it('draws a 390 × 844 phone at size 10 as 200 × 432 in a 225.92 px cell, and 426 × 920 big', () => {
    const view = cellViewSize(lot, lot, 10, 0);
    expect(view.img).toEqual({ width: '200px', height: '432px', '--rotate': '0deg' });
    expect(deviceItemRenderSize(lot, 10, 0, 6)).toBeCloseTo(225.92, 6);
    const big = bigScreenSize(390, 844, 9, 0, 1170 / 2532);
    expect(big.img).toEqual({ width: 426, height: 920 });
    expect(big.frame.width).toBe(424);
    expect([big.min, big.max]).toEqual([424, 920]);
  });

  it('turns a landscape phone by 90 degrees in a cell of the common size', () => {
    const view = cellViewSize(lot, { width: 844, height: 390 }, 10, 0);
    expect(view.parent).toMatchObject({ width: '200px', height: '432px' });
    expect(view.img).toEqual({ width: '432px', height: '200px', '--rotate': '90deg' });
  });

  it.each([
    // width, height, ratio → snapped
    [200, 432, 1170 / 2532, 200],
    [426, 920, 1170 / 2532, 424],
    [137, 264, 750 / 1334, 152], // 0.562 × 264 = 148.4: 152 is nearer than 144
    [100, 100, 0, 72], // no ratio: the smallest candidate, 96 − 24
  ])('snaps %i × %i at ratio %f to %i', (w, h, ratio, snapped) => {
    expect(snapWidth({ width: w, height: h }, ratio)).toBe(snapped);
  });

  it('takes the size of most online phones, the first group on a tie, the stored one with none', () => {
    const a = { status: 'online', width: 390, height: 844 };
    const b = { status: 'online', width: 375, height: 667 };
    expect(commonSize([b, a, a], DEFAULT_LOT_OF_SIZE)).toMatchObject({ width: 390, height: 844 });
    expect(commonSize([b, a], DEFAULT_LOT_OF_SIZE)).toMatchObject({ width: 375, height: 667 });
    expect(commonSize([{ ...a, status: 'offline' }], DEFAULT_LOT_OF_SIZE)).toBe(DEFAULT_LOT_OF_SIZE);
  });
});
