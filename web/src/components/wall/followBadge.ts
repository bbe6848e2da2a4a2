// The badge that follows the pointer while several phones are selected: a rounded pill 20 px
// below the pointer with a phone icon and the count, drawn on a layer that takes no pointer
// events. Redrawn on every pointer move and 100 ms after the count changes.
import { watch, type WatchSource } from 'vue';

// The Windows font the badge was designed with is not here; a CJK system font stands in.
export const BADGE_FONT = '16px "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "Droid Sans Fallback", sans-serif';

export interface BadgeBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function badgeBox(pointerX: number, pointerY: number, count: number): BadgeBox {
  return { x: pointerX, y: pointerY + 20, width: 46 + 10 * String(count).length, height: 24 };
}

// The theme's control colours (the two stops of `--controlBg`), left to right.
export function themeColours(): [string, string] {
  const css = getComputedStyle(document.documentElement);
  const stops = css.getPropertyValue('--controlBg').match(/#[0-9a-f]{3,8}|rgba?\([^)]*\)/gi) ?? [];
  const main = css.getPropertyValue('--main').trim() || '#27b148';
  return [stops[0] ?? main, stops[stops.length - 1] ?? main];
}

function phoneIcon(ctx: CanvasRenderingContext2D, x: number, y: number): void {
  // 19 × 19: a phone outline with its home dot.
  ctx.strokeStyle = '#fff';
  ctx.fillStyle = '#fff';
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  ctx.roundRect(x + 4.5, y + 1, 10, 17, 2);
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(x + 9.5, y + 15, 1, 0, Math.PI * 2);
  ctx.fill();
}

export function drawBadge(ctx: CanvasRenderingContext2D, box: BadgeBox, count: number, colours = themeColours()): void {
  const gradient = ctx.createLinearGradient(box.x, 0, box.x + box.width, 0);
  gradient.addColorStop(0, colours[0]);
  gradient.addColorStop(1, colours[1]);
  ctx.fillStyle = gradient;
  ctx.beginPath();
  ctx.roundRect(box.x, box.y, box.width, box.height, box.height / 2);
  ctx.fill();
  phoneIcon(ctx, box.x + 12, box.y + (box.height - 19) / 2);
  ctx.fillStyle = '#fff';
  ctx.font = BADGE_FONT;
  ctx.textBaseline = 'middle';
  ctx.fillText(String(count), box.x + 34, box.y + box.height / 2 + 1);
}

// Starts the layer; `count` is the number of selected phones, `enabled` the user's switch.
export function startFollowBadge(count: WatchSource<number>, enabled: WatchSource<boolean>): () => void {
  const canvas = document.createElement('canvas');
  canvas.className = 'follow-badge-layer';
  Object.assign(canvas.style, { position: 'fixed', left: '0', top: '0', pointerEvents: 'none', zIndex: '2000', display: 'none' } satisfies Partial<CSSStyleDeclaration>);
  document.body.appendChild(canvas);
  const read = <T>(s: WatchSource<T>): T => (typeof s === 'function' ? (s as () => T)() : s.value);
  let pointer: { x: number; y: number } | null = null;
  const redraw = () => {
    const n = read(count);
    const shown = n > 1 && read(enabled) && pointer !== null;
    // What is drawn, for whoever inspects the page (the canvas itself cannot be read back).
    canvas.dataset.count = shown ? String(n) : '';
    canvas.dataset.at = shown ? `${pointer!.x},${pointer!.y + 20}` : '';
    // Hidden, the layer costs the browser nothing while the wall's pictures repaint beneath it.
    canvas.style.display = shown ? '' : 'none';
    if (!shown) return;
    // The layer is only as large as the badge and moves with it: a window-sized layer, even
    // transparent, is blended over every picture of the wall on every frame.
    const box = badgeBox(pointer!.x, pointer!.y, n);
    const dpr = window.devicePixelRatio || 1;
    canvas.style.width = `${box.width}px`;
    canvas.style.height = `${box.height}px`;
    canvas.style.transform = `translate(${box.x}px, ${box.y}px)`;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    canvas.width = Math.ceil(box.width * dpr);
    canvas.height = Math.ceil(box.height * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    drawBadge(ctx, { ...box, x: 0, y: 0 }, n);
  };
  const move = (e: MouseEvent) => {
    pointer = { x: e.clientX, y: e.clientY };
    redraw();
  };
  const out = (e: MouseEvent) => {
    if (e.relatedTarget) return;
    pointer = null;
    redraw();
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  const stopWatch = watch([count, enabled], () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(redraw, 100);
  });
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseout', out);
  return () => {
    stopWatch();
    if (timer !== undefined) clearTimeout(timer);
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseout', out);
    canvas.remove();
  };
}
