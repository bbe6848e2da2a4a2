// Stacking and room of the phone menus' popovers. The right-click menu is a fixed layer above the
// wall; its popovers (sorting, hidden items, app actions, confirms) are drawn in the body above it,
// so that nothing of the page covers them or takes their clicks; they stay inside the window and
// scroll inside, so that opening one never makes the page scroll.
import { ref } from 'vue';

export const MENU_LAYER = 3000;
// A popover opened from the menu.
export const POPOVER_LAYER = MENU_LAYER + 1;
// A confirm opened from an item inside such a popover.
export const CONFIRM_LAYER = MENU_LAYER + 2;
// The props every hover popover of a phone menu shares: beside its anchor, drawn in the body above
// the menu, its content scrolled inside the height it is given.
export const MENU_POPOVER = { trigger: 'hover', placement: 'right-start', to: 'body', scrollable: true, zIndex: POPOVER_LAYER } as const;
// Space kept free between a popover and the window's top or bottom edge.
export const WINDOW_MARGIN = 8;

// The tallest a popover may be that opens beside an anchor: it runs down from the anchor's top
// when that is the larger room, else up from the anchor's bottom (the popover turns to the side
// with room when its content does not fit below). The room ends `margin` short of the window's
// edges; never negative.
export function popoverRoom(anchor: { top: number; bottom: number }, windowHeight: number, margin = WINDOW_MARGIN): number {
  const below = windowHeight - margin - anchor.top;
  const above = anchor.bottom - margin;
  return Math.max(0, Math.floor(Math.max(below, above)));
}

// The rooms of one component's popovers, by name: measured when the pointer reaches a popover's
// anchor (the hover popover opens just after) and handed to the popover as the cap of its height
// (it scrolls its content inside that cap).
export function usePopoverRooms() {
  const rooms = ref<Record<string, { maxHeight: string }>>({});
  return {
    fit(name: string, anchor: EventTarget | Element | null): void {
      const rect = anchor instanceof Element ? anchor.getBoundingClientRect() : { top: 0, bottom: 0 };
      rooms.value = { ...rooms.value, [name]: { maxHeight: `${popoverRoom(rect, document.documentElement.clientHeight)}px` } };
    },
    style: (name: string) => rooms.value[name],
  };
}
