// The order, visibility, search and placement of the phone menus, apart from their items.
import { pinyin } from 'pinyin-pro';

export interface OrderItem {
  key: string;
  mode?: 'big' | 'right';
  defaultHide?: boolean;
  defaultShowIndex?: number;
  dropToHide?: boolean;
}

export interface StoredEntry {
  key: string;
  hide: boolean;
}
export interface StoredOrder {
  show: StoredEntry[];
  hide: StoredEntry[];
}

export type MenuName = 'big' | 'rightClick';

// The stored order's key: per kind of phone list and menu, not per brand.
export function orderKey(tagType: string, menu: MenuName): string {
  const kind = tagType === 'local' || tagType === 'cloud' ? 'local' : 'virtual';
  return `moreFunSort-newVersion-${kind}-${menu}`;
}
export function allKeysKey(tagType: string, menu: MenuName): string {
  return orderKey(tagType, menu).replace('moreFunSort-newVersion-', 'moreFunSort-allKeys-');
}

export function menuMode(menu: MenuName): 'big' | 'right' {
  return menu === 'big' ? 'big' : 'right';
}

// The items a menu builds: items of the other menu are dropped.
export function forMenu<T extends OrderItem>(items: T[], menu: MenuName): T[] {
  const mode = menuMode(menu);
  return items.filter((item) => !item.mode || item.mode === mode);
}

export function defaultLists<T extends OrderItem>(items: T[]): { show: T[]; hide: T[] } {
  return { show: items.filter((i) => !i.defaultHide), hide: items.filter((i) => i.defaultHide) };
}

export function toStored(lists: { show: OrderItem[]; hide: OrderItem[] }): StoredOrder {
  return {
    show: lists.show.map((i) => ({ key: i.key, hide: false })),
    hide: lists.hide.map((i) => ({ key: i.key, hide: false })),
  };
}

function readEntries(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((e) => (e && typeof e === 'object' ? (e as StoredEntry).key : undefined)).filter((k): k is string => typeof k === 'string');
}

// Merges the built items with a stored order. `store` is undefined when the order must be
// written (nothing stored yet); keys the menu no longer builds are skipped; items new to the
// stored order go to the shown list at their default index, or else to the end of the hidden list.
export function mergeOrder<T extends OrderItem>(
  items: T[],
  stored: unknown,
): { show: T[]; hide: T[]; store?: StoredOrder } {
  const record = (stored && typeof stored === 'object' ? stored : {}) as Partial<Record<'show' | 'hide', unknown>>;
  const showKeys = readEntries(record.show);
  const hideKeys = readEntries(record.hide);
  if (!showKeys.length && !hideKeys.length) {
    const lists = defaultLists(items);
    return { ...lists, store: toStored(lists) };
  }
  const byKey = new Map(items.map((i) => [i.key, i]));
  const used = new Set<string>();
  const take = (keys: string[]) => {
    const out: T[] = [];
    for (const key of keys) {
      const item = byKey.get(key);
      if (item && !used.has(key)) {
        used.add(key);
        out.push(item);
      }
    }
    return out;
  };
  const show = take(showKeys);
  const hide = take(hideKeys);
  for (const item of items) {
    if (used.has(item.key)) continue;
    used.add(item.key);
    if (typeof item.defaultShowIndex === 'number') {
      show.splice(Math.max(0, Math.min(show.length - 1, item.defaultShowIndex)), 0, item);
    } else hide.push(item);
  }
  return { show, hide };
}

// Moves an item between or within the lists after a drop; items that may not be hidden stay.
export function dropItem<T extends OrderItem>(
  lists: { show: T[]; hide: T[] },
  key: string,
  to: 'show' | 'hide',
  index: number,
): { show: T[]; hide: T[] } | null {
  const show = [...lists.show];
  const hide = [...lists.hide];
  const from = show.some((i) => i.key === key) ? show : hide;
  const at = from.findIndex((i) => i.key === key);
  if (at < 0) return null;
  const item = from[at]!;
  if (to === 'hide' && item.dropToHide === false) return null;
  from.splice(at, 1);
  const target = to === 'show' ? show : hide;
  target.splice(Math.max(0, Math.min(index, target.length)), 0, item);
  return { show, hide };
}

// Pinyin of Chinese characters, other characters unchanged, without blanks, lower case.
const pinyinCache = new Map<string, string>();
export function pinyinOf(text: string): string {
  let out = pinyinCache.get(text);
  if (out === undefined) {
    out = pinyin(text, { toneType: 'none', separator: '', nonZh: 'consecutive', v: true }).toLowerCase();
    pinyinCache.set(text, out);
  }
  return out;
}

// The query's characters, each literally and in order, anything between them, case-insensitive.
export function fuzzyPattern(query: string): RegExp {
  const parts = [...query].map((c) => c.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&'));
  return new RegExp(parts.join('.*'), 'i');
}

export interface SearchItem extends OrderItem {
  name: string;
  show?: boolean;
}

// The items a menu search shows: an empty query lists the shown items, a query searches both lists.
export function searchMenu<T extends SearchItem>(lists: { show: T[]; hide: T[] }, query: string): T[] {
  const q = query.trim().toLowerCase();
  const visible = (i: T) => i.show !== false;
  if (!q) return lists.show.filter(visible);
  const seen = new Set<string>();
  const pattern = fuzzyPattern(q);
  const out: T[] = [];
  for (const item of [...lists.show, ...lists.hide]) {
    if (seen.has(item.key) || !visible(item)) continue;
    seen.add(item.key);
    if (pattern.test(`${pinyinOf(item.name)}${item.name}`.toLowerCase())) out.push(item);
  }
  return out;
}

// Where a right-click menu opens: at the mouse, moved so it stays inside the window.
export function placeMenu(input: {
  x: number;
  y: number;
  width: number;
  height: number;
  windowWidth: number;
  windowHeight: number;
  onTag: boolean;
  // Home view or tag layout: overflow at the bottom moves the menu up by the overflow.
  shiftUp: boolean;
}): { left: number; top: number } {
  let left = input.x + (input.onTag ? 10 : 0);
  let top = input.y;
  if (left + input.width > input.windowWidth) left = input.x - input.width;
  if (top + input.height > input.windowHeight) {
    top = input.shiftUp ? top - (top + input.height - input.windowHeight) : input.y - input.height;
    if (top < 0) top = 12;
  }
  return { left, top };
}
