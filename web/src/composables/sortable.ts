// Drag ordering of a list that Vue draws: sortablejs follows the pointer, then its move of the
// element is undone (Vue's list is the truth) and the caller gets the old and new index and the
// point where the drag ended, to write the new order or handle a drop elsewhere.
import { onBeforeUnmount, watch, type Ref } from 'vue';
import Sortable from 'sortablejs';

export interface SortEnd {
  from: number;
  to: number;
  x: number;
  y: number;
}

export interface SortOptions {
  handle: string;
  onStart?: () => void;
  onEnd: (end: SortEnd) => void;
}

function pointOf(e: Event | undefined): { x: number; y: number } {
  if (e && 'clientX' in e) return { x: (e as MouseEvent).clientX, y: (e as MouseEvent).clientY };
  const touch = (e as TouchEvent | undefined)?.changedTouches?.[0];
  return touch ? { x: touch.clientX, y: touch.clientY } : { x: NaN, y: NaN };
}

export function useSortable(box: Ref<HTMLElement | null>, options: SortOptions): void {
  let sortable: Sortable | null = null;
  const stop = watch(
    box,
    (el) => {
      sortable?.destroy();
      sortable = null;
      if (!el) return;
      sortable = Sortable.create(el, {
        handle: options.handle,
        animation: 150,
        // Mouse events instead of the browser's drag and drop, which web views handle unevenly.
        forceFallback: true,
        onStart: () => options.onStart?.(),
        onEnd: (event) => {
          const from = event.oldIndex ?? -1;
          const to = event.newIndex ?? -1;
          if (from !== to && from >= 0) {
            const moved = event.item;
            const parent = moved.parentElement!;
            parent.removeChild(moved);
            parent.insertBefore(moved, parent.children[from] ?? null);
          }
          options.onEnd({ from, to, ...pointOf((event as unknown as { originalEvent?: Event }).originalEvent) });
        },
      });
    },
    { immediate: true, flush: 'post' },
  );
  onBeforeUnmount(() => {
    stop();
    sortable?.destroy();
    sortable = null;
  });
}
