// The quick-reply panels beside the dialog: the side panel in the side bar and the floating
// window, whose place and height are kept and always fit the page's window.

export const FLOAT_POS_KEY = 'quickReplyFloatPos';
export const FLOAT_HEIGHT_KEY = 'quickReplyFloatHeight';
export const FLOAT_MIN_HEIGHT = 280;

export interface View {
  width: number;
  height: number;
}
export interface Place {
  left: number;
  top: number;
}

export const defaultFloatHeight = (view: View): number => Math.min(480, Math.round(view.height * 0.7));
export const defaultFloatPos = (view: View): Place => ({ left: Math.round(view.width / 2), top: Math.round(view.height / 2) });

// The height after a drag of the bottom edge: never below the minimum, and no taller than the
// window when the window is tall enough for the minimum.
export function floatHeight(wanted: number, view: View): number {
  const h = Number.isFinite(wanted) ? wanted : defaultFloatHeight(view);
  return Math.round(Math.max(FLOAT_MIN_HEIGHT, Math.min(h, view.height)));
}

// A stored or dragged place moved back so that the whole window is inside the page's window
// (its top-left corner wins when the window is smaller than the panel).
export function keepInside(place: Partial<Place> | null | undefined, size: View, view: View): Place {
  const fallback = defaultFloatPos(view);
  const left = Number.isFinite(place?.left) ? place!.left! : fallback.left;
  const top = Number.isFinite(place?.top) ? place!.top! : fallback.top;
  return {
    left: Math.round(Math.max(0, Math.min(left, view.width - size.width))),
    top: Math.round(Math.max(0, Math.min(top, view.height - size.height))),
  };
}

// The side panel is narrow: it names each group by its first two characters.
export const sideGroupName = (name: string): string => [...name].slice(0, 2).join('');
