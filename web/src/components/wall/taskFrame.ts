// What a cell shows of its phone's task: a dash running around the cell while an action task
// plays, the task's label, and a hand pointing the way of an automatic swipe. The dash's place is
// kept per phone, so a cell drawn anew, or a task stopped and started again, carries on from it.
import type { PhoneTask } from '@/wire/input';

export const FRAME_COLOUR = '#f1a667';

export interface FrameGeometry {
  width: number;
  height: number;
  radius: number;
  dash: number;
  lineWidth: number;
  // Length of the rounded outline the dash runs along (drawn half a line inside the layer).
  length: number;
}

// The layer is slightly larger than the cell; every measure follows the layer's larger side.
export function frameGeometry(w: number, h: number): FrameGeometry {
  const l = Math.max(w, h);
  const width = Math.floor(w + 0.024 * l);
  const height = Math.floor(h + 0.024 * l);
  const o = Math.max(width, height);
  const radius = Math.floor(0.04 * o);
  const lineWidth = Math.floor(0.024 * o);
  const iw = Math.max(0, width - lineWidth - 2 * radius);
  const ih = Math.max(0, height - lineWidth - 2 * radius);
  return { width, height, radius, dash: Math.floor(0.2 * o), lineWidth, length: 2 * iw + 2 * ih + 2 * Math.PI * radius };
}

// onlySerial → where the phone's dash stands on its outline.
const dashPlaces = new Map<string, number>();
export const dashPlace = (key: string): number => dashPlaces.get(key) ?? 0;

// One step: the very first by 5 px, then by a 300th of the outline, wrapping at its end.
export function advanceDash(key: string, length: number): number {
  const at = dashPlaces.get(key);
  const next = at === undefined ? 5 : at + length / 300;
  const wrapped = length > 0 ? next % length : 0;
  dashPlaces.set(key, wrapped);
  return wrapped;
}

export function resetDashPlaces(): void {
  dashPlaces.clear();
}

export function drawFrame(ctx: CanvasRenderingContext2D, g: FrameGeometry, place: number): void {
  ctx.clearRect(0, 0, g.width, g.height);
  const half = g.lineWidth / 2;
  ctx.beginPath();
  ctx.roundRect(half, half, g.width - g.lineWidth, g.height - g.lineWidth, g.radius);
  ctx.lineWidth = g.lineWidth;
  ctx.strokeStyle = FRAME_COLOUR;
  ctx.lineCap = 'round';
  ctx.setLineDash([g.dash, Math.max(0, g.length - g.dash)]);
  ctx.lineDashOffset = -place;
  ctx.stroke();
}

// The task's colour made more saturated (same hue and lightness, full saturation).
export function saturated(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v) => v / 255) as [number, number, number];
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  if (max === min) return hex;
  const d = max - min;
  let hue = max === r ? (g - b) / d + (g < b ? 6 : 0) : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  hue /= 6;
  const q = l < 0.5 ? l * 2 : 1;
  const p = 2 * l - q;
  const channel = (t: number) => {
    const u = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
    if (u < 1 / 6) return p + (q - p) * 6 * u;
    if (u < 1 / 2) return q;
    if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
    return p;
  };
  const out = [channel(hue + 1 / 3), channel(hue), channel(hue - 1 / 3)].map((v) =>
    Math.round(v * 255)
      .toString(16)
      .padStart(2, '0'),
  );
  return `#${out.join('')}`;
}

// The fields of an action task's state the label reads.
export interface ActionTaskView extends PhoneTask {
  action?: { name?: string };
  count?: number;
  total?: number;
  startTime?: number;
  isFinish?: boolean;
}

const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

// The label: before a planned start the name and the start time (flashing), while it runs the
// name and rounds done / rounds to run (∞ for an endless task); nothing otherwise.
export function taskLabel(task: ActionTaskView | undefined): { text: string; flashing: boolean } | null {
  if (!task || task.taskType !== 'action' || task.isFinish) return null;
  const name = String(task.action?.name ?? '');
  if (task.isStart) {
    const total = Number(task.total);
    const rounds = Number.isFinite(total) && total > 0 ? String(total) : '∞';
    return { text: `${name} ${Number(task.count) || 0}/${rounds}`, flashing: false };
  }
  if (task.startTime !== undefined) return { text: `${name} ${hhmm(task.startTime)}`, flashing: true };
  return null;
}

// The hand is drawn pointing up; the other ways are that drawing turned (and mirrored).
const HAND_TURNS: Record<string, string> = {
  up: 'none',
  down: 'rotate(180deg) scaleX(-1)',
  left: 'rotate(270deg) scaleX(-1)',
  right: 'rotate(90deg)',
};
export function swipeHand(task: (PhoneTask & { action?: unknown }) | undefined): string | null {
  if (!task || task.taskType !== 'autoTouch' || task.isStart === false) return null;
  return HAND_TURNS[String(task.action)] ?? null;
}

// Runs one phone's dash whenever the browser is idle while the task has started. Start requests
// are gathered: the dash resumes 200 ms after the last one; a stop pauses it at once.
export class DashRunner {
  private idle: number | null = null;
  private startTimer: ReturnType<typeof setTimeout> | undefined;
  private running = false;

  constructor(
    private readonly key: string,
    private readonly geometry: () => FrameGeometry,
    private readonly draw: (place: number) => void,
  ) {}

  start(): void {
    if (this.startTimer !== undefined) clearTimeout(this.startTimer);
    this.startTimer = setTimeout(() => {
      this.startTimer = undefined;
      this.running = true;
      this.schedule();
    }, 200);
  }

  stop(): void {
    if (this.startTimer !== undefined) clearTimeout(this.startTimer);
    this.startTimer = undefined;
    this.running = false;
    if (this.idle !== null) cancelIdle(this.idle);
    this.idle = null;
    this.draw(dashPlace(this.key));
  }

  private schedule(): void {
    if (!this.running || this.idle !== null) return;
    this.idle = requestIdle(() => {
      this.idle = null;
      if (!this.running) return;
      this.draw(advanceDash(this.key, this.geometry().length));
      this.schedule();
    });
  }
}

type IdleWindow = Window & {
  requestIdleCallback?: (f: () => void) => number;
  cancelIdleCallback?: (id: number) => void;
};
const requestIdle = (f: () => void): number => {
  const w = window as IdleWindow;
  return w.requestIdleCallback ? w.requestIdleCallback(f) : (setTimeout(f, 16) as unknown as number);
};
const cancelIdle = (id: number): void => {
  const w = window as IdleWindow;
  if (w.cancelIdleCallback) w.cancelIdleCallback(id);
  else clearTimeout(id);
};
