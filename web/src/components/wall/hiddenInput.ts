// Where the page's hidden phone text field sits. Typed text goes to whichever phone the pointer
// drives, and the browser's input method draws its candidates beside the focused field, so the
// field follows the view being driven: above the big screen's corner, or above a hovered cell.
const field = (): HTMLTextAreaElement | null => document.getElementById('globalDeviceInput') as HTMLTextAreaElement | null;

export function inputAt(): { x: number; y: number } | null {
  const f = field();
  return f ? { x: parseFloat(f.style.left) || 0, y: parseFloat(f.style.top) || 0 } : null;
}

export function placeInput(x: number, y: number): void {
  const f = field();
  if (!f) return;
  f.style.left = `${x}px`;
  f.style.top = `${y}px`;
}

export function focusInput(): void {
  const f = field();
  if (!f) return;
  f.readOnly = false;
  f.focus({ preventScroll: true });
}

// Nothing is driven: the field takes no typing and waits in the corner.
export function parkInput(): void {
  const f = field();
  if (!f) return;
  f.readOnly = true;
  placeInput(0, 0);
  f.blur();
}

// The big screen's spot: 60 px above its top-left corner, or 10 px inside it when the box is fixed
// at the window's top.
export function bigScreenSpot(box: { left: number; top: number }, fixed: boolean): { x: number; y: number } {
  return fixed ? { x: box.left + 10, y: box.top + 10 } : { x: box.left, y: box.top - 60 };
}

export type ViewMode = 'big' | 'smail';
export interface ViewRelease {
  x: number;
  y: number;
  mode: ViewMode;
}

// A release on a phone's view tells the text field where to go: only the last release of a burst,
// 100 ms after it, just below the pointer (10 px, so the input method's candidates do not cover
// the spot that was pressed).
export function viewReleaseReporter(emit: (at: ViewRelease) => void, delayMs = 100) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    release(e: { clientX: number; clientY: number }, mode: ViewMode): void {
      clearTimeout(timer);
      const at = { x: e.clientX, y: e.clientY + 10, mode };
      timer = setTimeout(() => emit(at), delayMs);
    },
    cancel(): void {
      clearTimeout(timer);
    },
  };
}
