// The zoom and note buttons a hovered cell shows at its right edge. Both sit at one height, a
// percentage of the cell's height shared by every cell and kept between runs; dragging either
// button moves both, a press released without moving is a click.
import type { Ref } from 'vue';
import { usePlainStorage } from '@/composables/storage';

let position: Ref<number> | null = null;
export function zoomPosition(): Ref<number> {
  position ??= usePlainStorage('miniScreenZoomPosition', 10);
  return position;
}

export const clampPosition = (percent: number): number => Math.min(90, Math.max(10, percent));

// Follows one press on a button: past 3 px of movement it drags (percent of `cellHeight`),
// otherwise the release clicks.
export function pressButton(e: MouseEvent, cellHeight: number, click: () => void): void {
  if (e.button !== 0) return;
  const at = zoomPosition();
  const startY = e.clientY;
  const startX = e.clientX;
  const from = at.value;
  let dragging = false;
  const move = (m: MouseEvent) => {
    if (!dragging && Math.hypot(m.clientX - startX, m.clientY - startY) <= 3) return;
    dragging = true;
    if (cellHeight > 0) at.value = Math.round(clampPosition(from + ((m.clientY - startY) / cellHeight) * 100) * 100) / 100;
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    if (!dragging) click();
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

export function resetZoomPosition(): void {
  position = null;
}
