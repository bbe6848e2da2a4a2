// The wall's rules that do not need a view: its groups, what a cell shows, the big screen's
// neighbours for Ctrl+arrow keys, the orientation check and the common phone size.
import { ref } from 'vue';
import type { PagePhone } from '@/stores/devices';

// Phone records are plain objects; views that size themselves from a record's width and height
// read this counter too, and whoever changes those fields in place bumps it.
export const recordSizes = ref(0);

export interface WallGroup {
  name: string;
  phones: PagePhone[];
}

export const phoneKey = (p: PagePhone): string => p.onlySerial ?? p.serial;
export const cellKey = (group: string, p: PagePhone): string => `${group}-${phoneKey(p)}`;

// A phone whose picture can be driven: online, not hidden, not switched off.
export function controllable(p: PagePhone | null | undefined): boolean {
  return Boolean(p && p.status === 'online' && !p.hide && !p.close);
}

// One group per tag in the tag layout (untagged first, only the viewed tags while a tag view is
// active), else one group of the whole list.
export function wallGroups(
  renderList: PagePhone[],
  tagLayout: boolean,
  tags: { name: string; ids: string[] }[],
  allName: string,
): WallGroup[] {
  if (!tagLayout) return [{ name: allName, phones: renderList }];
  return tags.map((tag) => {
    const ids = new Set(tag.ids);
    return { name: tag.name, phones: renderList.filter((p) => ids.has(phoneKey(p))) };
  });
}

export type CellState = 'control' | 'shown' | 'modeChange' | 'offline' | 'closeScreen';

// What a cell shows, first match wins.
export function cellState(
  phone: PagePhone,
  current: PagePhone | null | undefined,
  big: boolean,
  flags: Record<string, unknown> | undefined,
): CellState {
  const isCurrent = Boolean(current && phoneKey(current) === phoneKey(phone));
  if (isCurrent && !big) return 'control';
  if (!phone.close && !flags?.changeMode && phone.status === 'online' && !phone.hide) return 'shown';
  if (flags?.changeMode) return 'modeChange';
  if (phone.status !== 'online' || phone.close) return 'offline';
  return 'closeScreen';
}

// The phone for Ctrl+ArrowRight (2) or Ctrl+ArrowLeft (4): the nearest controllable phone after
// or before the current one in the wall's order; none when there is none.
export function sideNeighbour(
  sequence: PagePhone[],
  current: PagePhone,
  direction: 2 | 4,
): PagePhone | undefined {
  const at = sequence.findIndex((p) => phoneKey(p) === phoneKey(current));
  if (at < 0) return undefined;
  if (direction === 2) return sequence.slice(at + 1).find(controllable);
  return sequence.slice(0, at).reverse().find(controllable);
}

// Ctrl+ArrowUp (1) / Ctrl+ArrowDown (3): among cells in the same column (same left offset), the
// nearest controllable phone above or below.
export function columnNeighbour(
  cells: { left: number; top: number; phone: PagePhone }[],
  current: PagePhone,
  direction: 1 | 3,
): PagePhone | undefined {
  const mine = cells.find((c) => phoneKey(c.phone) === phoneKey(current));
  if (!mine) return undefined;
  const column = cells.filter((c) => c.left === mine.left && controllable(c.phone));
  const above = column.filter((c) => c.top < mine.top).sort((a, b) => b.top - a.top);
  const below = column.filter((c) => c.top > mine.top).sort((a, b) => a.top - b.top);
  return (direction === 1 ? above : below)[0]?.phone;
}

export type OrientationChange =
  | { kind: 'turn'; width: number; height: number; sourceWidth: number; sourceHeight: number; direction: 'vertical' | 'horizontal' }
  | { kind: 'size'; width: number; height: number; sourceWidth: number; sourceHeight: number }
  | null;

// The shown picture's natural size against the record: a change of orientation (or a small
// screen's first look at a landscape picture) turns the record and tells the program.
export function orientationCheck(
  record: { width?: number; height?: number },
  iw: number,
  ih: number,
  firstSmallCheck: boolean,
): OrientationChange {
  if (!iw || !ih) return null;
  const w = Number(record.width);
  const h = Number(record.height);
  if (!w || !h) return { kind: 'size', width: iw, height: ih, sourceWidth: iw, sourceHeight: ih };
  // A record that is already landscape is not turned back by a small screen's first look.
  if (Math.floor(iw / ih) !== Math.floor(w / h) || (firstSmallCheck && iw > ih && w <= h)) {
    const width = h;
    const height = w;
    return { kind: 'turn', width, height, sourceWidth: iw, sourceHeight: ih, direction: width < height ? 'vertical' : 'horizontal' };
  }
  if (w === iw && h === ih) return null;
  return { kind: 'size', width: iw, height: ih, sourceWidth: iw, sourceHeight: ih };
}
