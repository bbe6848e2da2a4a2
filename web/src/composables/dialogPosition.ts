// Where a movable dialog window sits and how large it is, kept per position key in local storage:
// the position under the key itself, the width under "TheModelWidth-<key>" and the height under
// "TheModelHeight-<key>". The window always stays inside the page's window.
import { onScopeDispose, reactive, ref, watch } from 'vue';
import { usePlainStorage } from './storage';

export interface Point {
  left: number;
  top: number;
}

export interface Size {
  width: number;
  height: number;
}

export function defaultPosition(view: Size): Point {
  return { left: view.width / 2 - 300, top: view.height / 2 - 200 };
}

// Left and top not below 0, right and bottom edges not beyond the window.
export function clampPosition(at: Point, box: Size, view: Size): Point {
  const left = Math.max(0, Math.min(at.left, view.width - box.width));
  const top = Math.max(0, Math.min(at.top, view.height - box.height));
  return { left, top };
}

// The height while its bottom edge is dragged: the height at the press plus the movement minus
// 4 px, between `minHeight` and 80 % of the window's height.
export function draggedHeight(start: number, dy: number, minHeight: number, view: Size): number {
  return Math.max(minHeight, Math.min(start + dy - 4, view.height * 0.8));
}

// The width while its right edge is dragged: between `minWidth` and 80 % of the window's width.
export function draggedWidth(start: number, dx: number, minWidth: number, view: Size): number {
  return Math.max(minWidth, Math.min(start + dx, view.width * 0.8));
}

export interface DialogGeometryOptions {
  positionKey: string;
  minWidth: number;
  minHeight: number;
  defaultHeight?: number;
}

function viewSize(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}

// The stored geometry of one dialog window, with the moves and resizes that change it.
export function useDialogGeometry(options: DialogGeometryOptions) {
  const position = usePlainStorage<Point>(options.positionKey, defaultPosition(viewSize()));
  const storedWidth = usePlainStorage(`TheModelWidth-${options.positionKey}`, 0);
  const storedHeight = usePlainStorage(`TheModelHeight-${options.positionKey}`, options.defaultHeight ?? 0);
  const view = reactive(viewSize());
  const box = ref<Size>({ width: 0, height: 0 });

  const width = () => (storedWidth.value > 0 ? Math.max(storedWidth.value, options.minWidth) : options.minWidth);
  const height = () => (storedHeight.value > 0 ? Math.max(storedHeight.value, options.minHeight) : options.minHeight);

  // The position a window of the measured size may take.
  const keepInside = () => {
    const next = clampPosition(position.value, box.value, view);
    if (next.left !== position.value.left || next.top !== position.value.top) position.value = next;
  };

  let resizeTimer: ReturnType<typeof setTimeout> | undefined;
  const onResize = () => {
    if (resizeTimer !== undefined) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      Object.assign(view, viewSize());
      keepInside();
    }, 100);
  };
  window.addEventListener('resize', onResize);
  onScopeDispose(() => {
    window.removeEventListener('resize', onResize);
    if (resizeTimer !== undefined) clearTimeout(resizeTimer);
  });
  watch(box, keepInside);

  // Moving: the position follows the pointer, kept inside; stored when the mouse is released.
  function startMove(e: MouseEvent): void {
    const from = { x: e.clientX, y: e.clientY, ...position.value };
    let latest = position.value;
    const move = (m: MouseEvent) => {
      latest = clampPosition({ left: from.left + m.clientX - from.x, top: from.top + m.clientY - from.y }, box.value, view);
      live.value = latest;
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      live.value = null;
      position.value = latest;
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }
  const live = ref<Point | null>(null);

  // Resizing by the right or bottom edge; the size is stored at once. Text selection is off for
  // the whole page meanwhile.
  function startResize(edge: 'width' | 'height', e: MouseEvent): void {
    const start = { x: e.clientX, y: e.clientY, width: box.value.width || width(), height: box.value.height || height() };
    document.body.style.userSelect = 'none';
    const move = (m: MouseEvent) => {
      if (edge === 'height') storedHeight.value = Math.round(draggedHeight(start.height, m.clientY - start.y, options.minHeight, view));
      else storedWidth.value = Math.round(draggedWidth(start.width, m.clientX - start.x, options.minWidth, view));
    };
    const up = () => {
      document.body.style.userSelect = '';
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  }

  return { position, live, storedWidth, storedHeight, view, box, width, height, startMove, startResize, keepInside };
}
