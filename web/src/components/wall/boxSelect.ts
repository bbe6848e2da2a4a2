// Selecting phones on the wall: click, Shift-click ranges across groups, a rectangle drawn over
// the cells, and Ctrl+A. The rules are pure functions; `BoxSelect` binds them to one wall list.
import { pageBus } from '@/utils/emitter';

export interface CellBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
  pI: number;
  rI: number;
  key: string;
  onlySerial: string;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  w: number;
  h: number;
}

// The cell that holds the point strictly inside its box.
export function cellAt(cells: CellBox[], x: number, y: number): CellBox | undefined {
  return cells.find((c) => x > c.left && x < c.right && y > c.top && y < c.bottom);
}

// Shift-click: from the anchor to the target; across groups the anchor's group to its end, the
// groups between whole, the target's group from its start. `groups` holds each group's keys.
export function shiftRange(groups: string[][], anchor: { pI: number; rI: number } | null, target: { pI: number; rI: number }): string[] {
  const at = (p: number, r: number) => groups[p]?.[r];
  if (!anchor) return [at(target.pI, target.rI)].filter((k): k is string => k !== undefined);
  let [a, b] = [anchor, target];
  if (a.pI > b.pI || (a.pI === b.pI && a.rI > b.rI)) [a, b] = [b, a];
  if (a.pI === b.pI) return (groups[a.pI] ?? []).slice(a.rI, b.rI + 1);
  const out = (groups[a.pI] ?? []).slice(a.rI);
  for (let p = a.pI + 1; p < b.pI; p++) out.push(...(groups[p] ?? []));
  out.push(...(groups[b.pI] ?? []).slice(0, b.rI + 1));
  return out;
}

// A click without Shift: toggles the cell, or with `ctrlSelect` (Ctrl not held) makes it the only one.
export function clickSelection(selected: string[], key: string, ctrlHeld: boolean, ctrlSelect: boolean): string[] {
  const was = selected.includes(key);
  if (!ctrlHeld && ctrlSelect) return was ? [] : [key];
  return was ? selected.filter((k) => k !== key) : [...selected, key];
}

// Cells overlapping the rectangle; cells come in reading order, so the scan ends at the first one
// that begins below it.
export function cellsInRect(cells: CellBox[], r: Rect): string[] {
  const out: string[] = [];
  for (const c of cells) {
    if (c.top > r.bottom) break;
    if (c.right >= r.left && c.left <= r.right && c.bottom >= r.top && c.top <= r.bottom) out.push(c.key);
  }
  return out;
}

export function rectOf(x0: number, y0: number, x1: number, y1: number): Rect {
  const left = Math.min(x0, x1);
  const top = Math.min(y0, y1);
  const right = Math.max(x0, x1);
  const bottom = Math.max(y0, y1);
  return { left, top, right, bottom, w: right - left, h: bottom - top };
}

export interface BoxSelectOptions {
  // Each group's cell keys (‹group›-‹onlySerial›) in order.
  groups: () => string[][];
  selectedKeys: () => string[];
  disabled: () => boolean;
  // Whether Ctrl+A may select everything now (no phone hovered, no menu, dialog or big screen).
  ctrlAAllowed: () => boolean;
  ctrlSelect: () => boolean;
  smoothControl: () => boolean;
  change: (keys: string[]) => void;
  // The selected count changed while the rectangle is drawn: picture updates and keys pause.
  pause: () => void;
}

const MOVE_EVERY_MS = 200;
const MIN_RECT = 5;

export class BoxSelect {
  pressed = false;
  moving = false;
  private cells: CellBox[] = [];
  private start = { x: 0, y: 0 };
  private anchor: { pI: number; rI: number } | null = null;
  private atPress: string[] = [];
  private ctrl = false;
  private lastChoice = 0;
  private choiceTimer: ReturnType<typeof setTimeout> | null = null;
  private lastPoint = { x: 0, y: 0 };
  private readonly offs: (() => void)[] = [];
  rect: Rect = rectOf(0, 0, 0, 0);
  canvas: HTMLCanvasElement | null = null;

  constructor(
    readonly list: HTMLElement,
    readonly options: BoxSelectOptions,
  ) {
    const down = (e: MouseEvent) => void this.press(e);
    list.addEventListener('mousedown', down);
    this.offs.push(() => list.removeEventListener('mousedown', down));
    const key = (e: KeyboardEvent) => this.ctrlA(e);
    document.addEventListener('keydown', key);
    this.offs.push(() => document.removeEventListener('keydown', key));
    this.offs.push(pageBus.on('boxSelectUpdate', ({ el }: { el: HTMLElement }) => this.addCell(el)));
    let scrollAt = 0;
    const scroll = () => {
      const now = Date.now();
      if (now - scrollAt < 50) return;
      scrollAt = now;
      if (this.moving) this.draw();
    };
    list.addEventListener('scroll', scroll);
    this.offs.push(() => list.removeEventListener('scroll', scroll));
  }

  // A point of the window in list coordinates.
  private toList(clientX: number, clientY: number): { x: number; y: number } {
    const r = this.list.getBoundingClientRect();
    return { x: clientX - r.left + this.list.scrollLeft, y: clientY - r.top + this.list.scrollTop };
  }

  private box(el: HTMLElement): CellBox | null {
    const key = el.dataset.key;
    if (!key) return null;
    const r = el.getBoundingClientRect();
    const { x, y } = this.toList(r.left, r.top);
    return {
      left: x,
      top: y,
      width: r.width,
      height: r.height,
      right: x + r.width,
      bottom: y + r.height,
      pI: Number(el.dataset.pI),
      rI: Number(el.dataset.rI),
      key,
      onlySerial: el.dataset.onlySerial ?? '',
    };
  }

  private measure(): void {
    this.cells = [...this.list.querySelectorAll<HTMLElement>('[data-key]')].map((el) => this.box(el)).filter((c): c is CellBox => c !== null);
  }

  private addCell(el: HTMLElement): void {
    if (!this.pressed) return;
    const c = this.box(el);
    if (!c || this.cells.some((o) => o.left === c.left && o.top === c.top && o.key === c.key)) return;
    this.cells.push(c);
    this.cells.sort((a, b) => a.top - b.top || a.left - b.left);
  }

  async press(e: MouseEvent): Promise<void> {
    if (e.button !== 0 || this.options.disabled()) return;
    this.moving = false;
    pageBus.emit('boxSelectMoveUpdate', false);
    await pageBus.emitAsync('selectStart');
    this.pressed = true;
    this.ctrl = e.ctrlKey;
    this.start = this.toList(e.clientX, e.clientY);
    this.measure();
    const cell = cellAt(this.cells, this.start.x, this.start.y);
    let keys = this.options.selectedKeys();
    if (cell) {
      if (e.shiftKey) keys = [...new Set(shiftRange(this.options.groups(), this.anchor, cell))];
      else {
        this.anchor = { pI: cell.pI, rI: cell.rI };
        keys = clickSelection(keys, cell.key, e.ctrlKey, this.options.ctrlSelect());
      }
      this.options.change(keys);
    }
    this.atPress = keys;
    document.addEventListener('mousemove', this.onMove);
    document.addEventListener('mouseup', this.onUp);
  }

  private readonly onMove = (e: MouseEvent) => {
    this.moving = true;
    pageBus.emit('boxSelectMoveUpdate', true);
    this.lastPoint = this.toList(e.clientX, e.clientY);
    this.ctrl = e.ctrlKey;
    this.rect = rectOf(this.start.x, this.start.y, this.lastPoint.x, this.lastPoint.y);
    this.draw();
    const wait = this.lastChoice + MOVE_EVERY_MS - Date.now();
    if (wait <= 0) this.choose();
    else if (!this.choiceTimer) this.choiceTimer = setTimeout(() => this.choose(), wait);
  };

  private choose(): void {
    if (this.choiceTimer) clearTimeout(this.choiceTimer);
    this.choiceTimer = null;
    this.lastChoice = Date.now();
    if (this.rect.w < MIN_RECT && this.rect.h < MIN_RECT) return;
    let keys = cellsInRect(this.cells, this.rect);
    if (!this.options.smoothControl() && this.ctrl) keys = [...new Set([...this.atPress, ...keys])];
    const before = this.options.selectedKeys().length;
    this.options.change(keys);
    if (this.moving && this.options.selectedKeys().length !== before) this.options.pause();
  }

  private readonly onUp = (e: MouseEvent) => {
    if (this.moving) this.choose();
    this.moving = false;
    pageBus.emit('boxSelectMoveUpdate', false);
    this.pressed = false;
    document.removeEventListener('mousemove', this.onMove);
    document.removeEventListener('mouseup', this.onUp);
    const point = this.toList(e.clientX, e.clientY);
    const cell = cellAt(this.cells, point.x, point.y);
    setTimeout(() => {
      this.rect = rectOf(0, 0, 0, 0);
      this.draw();
      pageBus.emit('updateSelectDevice');
    }, 0);
    if (cell) pageBus.emit('boxSelectMouseUp', { e, key: cell.key, device: cell.onlySerial });
  };

  private draw(): void {
    const canvas = this.canvas;
    if (!canvas) return;
    const empty = this.rect.w === 0 && this.rect.h === 0;
    // An empty layer is not shown at all: a window-sized, half-transparent layer over the wall
    // would be blended again over every picture in every frame the browser draws.
    canvas.style.display = empty ? 'none' : '';
    const g = canvas.getContext('2d');
    if (!g) return;
    g.clearRect(0, 0, canvas.width, canvas.height);
    if (empty) return;
    const r = this.list.getBoundingClientRect();
    g.fillStyle = getComputedStyle(document.body).getPropertyValue('--main') || '#3370ff';
    g.fillRect(this.rect.left + r.left - this.list.scrollLeft, this.rect.top + r.top - this.list.scrollTop, this.rect.w, this.rect.h);
  }

  ctrlA(e: KeyboardEvent): void {
    if (!e.ctrlKey || e.code !== 'KeyA') return;
    if (!this.options.ctrlAAllowed()) return;
    let el: Element | null = document.activeElement;
    for (; el; el = el.parentElement) if (el.classList?.contains('disabledControl')) return;
    e.preventDefault();
    this.measure();
    this.options.change([...new Set(this.cells.map((c) => c.key))]);
    pageBus.emit('updateSelectDevice');
  }

  destroy(): void {
    for (const off of this.offs) off();
    document.removeEventListener('mousemove', this.onMove);
    document.removeEventListener('mouseup', this.onUp);
    if (this.choiceTimer) clearTimeout(this.choiceTimer);
  }
}

// The drawing layer: a window-sized canvas over the page, resized 300 ms after the window; shown
// only while a rectangle is drawn.
export function selectionCanvas(): { canvas: HTMLCanvasElement; remove: () => void } {
  const canvas = document.createElement('canvas');
  canvas.className = 'global-canvas-area';
  Object.assign(canvas.style, {
    position: 'absolute',
    left: '0',
    top: '0',
    zIndex: '100',
    pointerEvents: 'none',
    opacity: '0.5',
    display: 'none',
  });
  const fit = () => {
    canvas.width = window.innerWidth;
    canvas.height = window.innerHeight;
  };
  fit();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const resize = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(fit, 300);
  };
  window.addEventListener('resize', resize);
  document.body.appendChild(canvas);
  return {
    canvas,
    remove: () => {
      window.removeEventListener('resize', resize);
      canvas.remove();
    },
  };
}
