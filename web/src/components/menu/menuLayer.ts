// Stacking and room of the phone menus' popovers. The right-click menu is a fixed layer above the
// wall; its popovers (sorting, hidden items, app actions, confirms) are drawn in the body above it,
// so that nothing of the page covers them or takes their clicks, and they end at the window's
// bottom and scroll inside, so that opening one never makes the page scroll.
import { ref } from 'vue';

export const MENU_LAYER = 3000;
// A popover opened from the menu.
export const POPOVER_LAYER = MENU_LAYER + 1;
// A confirm opened from an item inside such a popover.
export const CONFIRM_LAYER = MENU_LAYER + 2;
// Space kept free between a popover and the window's bottom edge.
export const WINDOW_MARGIN = 8;

// The tallest a popover may be that opens beside an anchor and runs down from the anchor's top:
// the room between that top and the window's bottom. An anchor scrolled partly above the window
// still starts the popover at its top, so the room is counted from there; never negative.
export function popoverRoom(anchorTop: number, windowHeight: number, margin = WINDOW_MARGIN): number {
  return Math.max(0, Math.floor(windowHeight - margin - anchorTop));
}

// The rooms of one component's popovers, by name: measured when the pointer reaches a popover's
// anchor (a hover popover opens just after) or when a popover is opened, and handed to the popover
// as the cap of its height (the popover scrolls its content inside that cap).
export function usePopoverRooms() {
  const rooms = ref<Record<string, { maxHeight: string }>>({});
  return {
    fit(name: string, anchor: EventTarget | Element | null): void {
      const top = anchor instanceof Element ? anchor.getBoundingClientRect().top : 0;
      rooms.value = { ...rooms.value, [name]: { maxHeight: `${popoverRoom(top, document.documentElement.clientHeight)}px` } };
    },
    style: (name: string) => rooms.value[name],
  };
}
