// The sizes of the wall's cells and of the big screen, from the stream size table and the phones'
// picture sizes. Pure functions: the views and the stream parameters read the same numbers.

// Stream picture heights by index; the small screens use 0 … 18, the big screen 11 … 23.
export const SIZE_TABLE = [
  192, 216, 240, 264, 288, 312, 336, 360, 384, 408, 432, 480, 520, 560, 600, 640, 680, 760, 840, 920, 1000, 1080, 1160,
  1240,
] as const;

export interface LotOfSize {
  width: number;
  height: number;
  sourceWidth: number;
  sourceHeight: number;
}

export const DEFAULT_LOT_OF_SIZE: LotOfSize = { width: 138, height: 264, sourceWidth: 138, sourceHeight: 264 };

export function sizeAt(index: number): number {
  const i = Math.min(SIZE_TABLE.length - 1, Math.max(0, Math.trunc(index)));
  return SIZE_TABLE[i]!;
}

export function ratioOf(size: { sourceWidth?: number; sourceHeight?: number }): number {
  const r = Number(size.sourceWidth) / Number(size.sourceHeight);
  return Number.isFinite(r) ? r : 0;
}

// The width near `width` (in steps of 8 around its multiple of 8) whose ratio to `height` comes
// closest to `ratio`, so a picture is not drawn stretched by a few pixels.
export function snapWidth(size: { width: number; height: number }, ratio: number): number {
  const p = Math.trunc(size.width);
  const n = Math.trunc(size.height);
  const s = Math.floor(p / 8) * 8;
  let best = s - 24;
  let bestDiff = Infinity;
  for (let w = s - 24; w <= s + 24; w += 8) {
    const diff = Math.abs(w / n - ratio);
    if (diff < bestDiff) {
      best = w;
      bestDiff = diff;
    }
  }
  return best;
}

// The size shared by most online phones (grouped by whole width and height; the first group met
// wins a tie), or the stored one when none is online.
export function commonSize(
  phones: readonly { status?: string; width?: number; height?: number; sourceWidth?: number; sourceHeight?: number }[],
  stored: LotOfSize,
): LotOfSize {
  const groups = new Map<string, { count: number; size: LotOfSize }>();
  for (const p of phones) {
    if (p.status !== 'online' || !p.width || !p.height) continue;
    const key = `${Math.trunc(p.width)}x${Math.trunc(p.height)}`;
    const g = groups.get(key);
    if (g) g.count += 1;
    else
      groups.set(key, {
        count: 1,
        size: {
          width: p.width,
          height: p.height,
          sourceWidth: p.sourceWidth ?? p.width,
          sourceHeight: p.sourceHeight ?? p.height,
        },
      });
  }
  let best: { count: number; size: LotOfSize } | null = null;
  for (const g of groups.values()) if (!best || g.count > best.count) best = g;
  return best ? best.size : stored;
}

const odd = (rotate: number) => Math.abs(Math.trunc(rotate / 90)) % 2 === 1;

export interface ViewSize {
  ratio: number;
  parent: { width: string; height: string; '--rotate': string };
  img: { width: string; height: string; '--rotate': string };
}

const px = (n: number) => `${n}px`;

// The small screens' common size (before a cell's own orientation), and the render size of a cell.
export function wallBase(lot: LotOfSize, monitorSize: number, wallRotate: number) {
  const w = Math.min(lot.width, lot.height);
  const h = Math.max(lot.width, lot.height);
  let height = sizeAt(monitorSize);
  let width = Math.ceil((w * height) / h);
  if (odd(wallRotate)) [width, height] = [height, width];
  return { width, height };
}

export function deviceItemRenderSize(lot: LotOfSize, monitorSize: number, wallRotate: number, spaceSize: number): number {
  const base = wallBase(lot, monitorSize, wallRotate);
  const large = Math.max(base.width, base.height);
  const portrait = base.width <= base.height;
  const width = portrait ? snapWidth(base, ratioOf(lot) || base.width / base.height) : base.width;
  return (large * 0.02 + Math.max(large * 0.01, 2)) * 2 + width + (spaceSize - 6) * 2;
}

// One cell's view: the common size, turned for a landscape phone, its free side snapped.
export function cellViewSize(
  lot: LotOfSize,
  phone: { width?: number; height?: number; sourceWidth?: number; sourceHeight?: number },
  monitorSize: number,
  wallRotate: number,
): ViewSize {
  const base = wallBase(lot, monitorSize, wallRotate);
  const ratio = ratioOf(lot);
  const parent = { ...base };
  if (odd(wallRotate)) parent.height = snapWidth({ width: base.height, height: base.width }, ratio ? 1 / ratio : 0);
  else parent.width = snapWidth(base, ratio);
  let img = { ...parent };
  let rotate = wallRotate;
  const landscape = Number(phone.width) > Number(phone.height);
  if (landscape) {
    rotate = wallRotate + 90;
    if (!odd(wallRotate)) img = { width: parent.height, height: parent.width };
  } else if (odd(wallRotate)) {
    img = { width: parent.height, height: parent.width };
  }
  return {
    ratio,
    parent: { width: px(parent.width), height: px(parent.height), '--rotate': `${wallRotate}deg` },
    img: { width: px(img.width), height: px(img.height), '--rotate': `${rotate}deg` },
  };
}

// The big screen's frame for a phone of w × h.
export function bigScreenSize(w: number, h: number, screenSize: number, screenRotate: number, ratio = w / h) {
  let width: number;
  let height: number;
  const side = sizeAt(screenSize + 10);
  if (w > h) {
    width = side;
    height = Math.ceil((width * h) / w);
  } else {
    height = side;
    width = Math.ceil((w * height) / h);
  }
  let frame = { width, height };
  if (odd(screenRotate)) frame = { width: height, height: width };
  if (frame.width <= frame.height) frame.width = snapWidth(frame, ratio <= 1 ? ratio : 1 / ratio);
  else frame.height = snapWidth({ width: frame.height, height: frame.width }, ratio <= 1 ? ratio : 1 / ratio);
  return {
    img: { width, height },
    frame,
    min: Math.min(frame.width, frame.height),
    max: Math.max(frame.width, frame.height),
  };
}
