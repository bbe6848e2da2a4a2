// Paint worklet "smooth-corners" (/js/paint.js): a filled superellipse as an image mask, shaped by
// "--smooth-corners" (one or two exponents). Loaded as a worklet module only where the browser
// offers CSS paint worklets; the shape functions are also used and tested on their own.

// "--smooth-corners": one or two numbers; missing or invalid → 4, clamped to 1e-11 … 100.
export function smoothCornerExponents(value: string | null | undefined): [number, number] {
  const clamp = (n: number) => Math.max(1e-11, Math.min(100, n));
  const parts = String(value ?? '').replace(/\s+/g, '').split(',');
  const read = (t: string | undefined) => {
    const n = t === undefined || t === '' ? Number.NaN : Number(t);
    return Number.isFinite(n) ? n : undefined;
  };
  const p = read(parts[0]) ?? 4;
  const q = read(parts[1]) ?? p;
  return [clamp(p), clamp(q)];
}

// 360 points of the superellipse centred in a width × height box, one per degree.
export function superellipse(width: number, height: number, p: number, q: number): [number, number][] {
  const a = width / 2;
  const b = height / 2;
  const pts: [number, number][] = [];
  for (let deg = 0; deg < 360; deg++) {
    const t = (deg * Math.PI) / 180;
    const c = Math.cos(t);
    const s = Math.sin(t);
    pts.push([a + Math.abs(c) ** (2 / p) * a * Math.sign(c), b + Math.abs(s) ** (2 / q) * b * Math.sign(s)]);
  }
  return pts;
}

interface PaintContext {
  fillStyle: string;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  closePath(): void;
  fill(): void;
}
interface StyleMap {
  get(name: string): { toString(): string } | null | undefined;
}

export class SmoothCorners {
  static get inputProperties(): string[] {
    return ['--smooth-corners'];
  }
  paint(ctx: PaintContext, size: { width: number; height: number }, props: StyleMap): void {
    const [p, q] = smoothCornerExponents(props.get('--smooth-corners')?.toString());
    const pts = superellipse(size.width, size.height, p, q);
    ctx.fillStyle = '#000';
    ctx.beginPath();
    pts.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
    ctx.closePath();
    ctx.fill();
  }
}

declare const registerPaint: ((name: string, painter: unknown) => void) | undefined;
if (typeof registerPaint === 'function') registerPaint('smooth-corners', SmoothCorners);
