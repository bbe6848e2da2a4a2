// The device list dialog's rows (every phone the program sees, merged with the stored records),
// its filters, sorting and switches; the stream regulator's sliders.
import type { Phone } from './runner';

export interface ListRow extends Phone {
  serial: string;
  model?: string;
  version?: string;
  state: 'device' | 'offline' | 'unauthorized';
  connect: 0 | 1;
  loading?: boolean;
  tags?: string;
  sourceWidth?: number;
  sourceHeight?: number;
}

// get_device_list: one line per phone, "serial,marketing name,…,iOS version".
export function parseDeviceList(reply: unknown): ListRow[] {
  const text = typeof reply === 'string' ? reply : '';
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const f = line.split(',');
      return { serial: (f[0] ?? '').trim(), model: f[1], version: f[3], state: 'device' as const, connect: 0 as const };
    })
    .filter((r) => r.serial !== '');
}

export interface BuildInput {
  rows: ListRow[];
  // Phones the page shows (the device store), by serial.
  shown: Record<string, Phone>;
  // Stored records by onlySerial and by serial.
  stored: (serial: string) => Phone | undefined;
  // Tag names holding a key (onlySerial, serial or intranet address).
  tagNames: (keys: string[]) => string[];
}

// Merges stored records, sorts by number, drops duplicate network rows and keeps one row per
// onlySerial.
export function buildRows({ rows, shown, stored, tagNames }: BuildInput): ListRow[] {
  const merged = rows.map((row) => {
    const record = shown[row.serial] ?? stored(row.serial);
    const { serial: _ignored, ...fields } = (record ?? {}) as Phone;
    const out: ListRow = { ...row, ...fields, serial: row.serial, state: row.state, connect: shown[row.serial] ? 1 : 0 };
    if (record?.model === undefined) out.model = row.model;
    const keys = [out.onlySerial, out.serial, out.intranetIp].filter((k): k is string => typeof k === 'string' && k !== '');
    out.tags = tagNames(keys).join('，');
    return out;
  });
  merged.sort((a, b) => (Number(a.sort) || 0) - (Number(b.sort) || 0));
  const shownIps = new Set(Object.values(shown).map((p) => p.intranetIp).filter(Boolean));
  const noNetDup = merged.filter((r) => !(r.connect === 0 && r.serial.includes('.') && shownIps.has(r.serial)));
  const groups = new Map<string, ListRow[]>();
  for (const r of noNetDup) {
    const key = String(r.onlySerial ?? r.serial);
    const list = groups.get(key) ?? [];
    list.push(r);
    groups.set(key, list);
  }
  const keep = new Set<ListRow>();
  for (const [key, list] of groups) {
    const connected = list.filter((r) => r.connect === 1);
    if (connected.length) connected.forEach((r) => keep.add(r));
    else {
      const storedMode = stored(key)?.mode;
      keep.add(list.find((r) => storedMode !== undefined && r.mode === storedMode) ?? list[0]!);
    }
  }
  return noNetDup.filter((r) => keep.has(r));
}

// The listed rows: no cloud phones, the wall's mode per onlySerial, picked tags, search text.
export function filterRows(rows: ListRow[], opts: { picked: string[]; search: string; modeOf: (onlySerial: string) => number | undefined }): ListRow[] {
  const q = opts.search.trim().toLowerCase();
  const seen = new Set<string>();
  return rows.filter((r) => {
    if (Number(r.mode) >= 10) return false;
    const mode = r.onlySerial ? opts.modeOf(String(r.onlySerial)) : undefined;
    if (mode !== undefined && r.mode !== undefined && Number(r.mode) !== mode) return false;
    const tags = r.tags ? r.tags.split('，') : [];
    if (opts.picked.length && !tags.some((t) => opts.picked.includes(t))) return false;
    if (q) {
      const texts = [...tags, String(r.sort ?? ''), r.serial, String(r.name ?? '')].map((t) => t.toLowerCase());
      if (!texts.some((t) => t.includes(q))) return false;
    }
    const key = `${r.serial}|${r.onlySerial ?? ''}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const stateOrder = { device: 0, offline: 1, unauthorized: 2 } as const;

export type SortKey = 'sort' | 'state' | 'shown' | 'serial' | 'version';

export function isShown(row: ListRow): boolean {
  return !row.close && row.connect === 1;
}

// Sorts by one column; empty values last whichever the direction.
export function sortRows(rows: ListRow[], key: SortKey, order: 'ascend' | 'descend'): ListRow[] {
  const value = (r: ListRow): string | number | undefined => {
    switch (key) {
      case 'sort':
      {
        const sort: unknown = r.sort;
        return sort === undefined || sort === null || sort === '' ? undefined : Number(sort);
      }
      case 'state':
        return stateOrder[r.state];
      case 'shown':
        return isShown(r) ? 1 : 0;
      default: {
        const v = r[key];
        return v === undefined || v === null || v === '' ? undefined : String(v);
      }
    }
  };
  const sign = order === 'ascend' ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = value(a);
    const y = value(b);
    if (x === undefined || y === undefined) return x === y ? 0 : x === undefined ? 1 : -1;
    const c = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
    return c * sign;
  });
}

// The header switch is on when the first listed row is shown (not closed); a click closes every
// listed row while it is on and opens them all while it is off.
export function headerSwitchOn(rows: ListRow[]): boolean {
  return rows.length > 0 && !rows[0]!.close;
}
export function headerClick(rows: ListRow[]): { close: boolean } {
  return { close: headerSwitchOn(rows) };
}

// Rows "重新投屏" would reach.
export function reconnectable(rows: ListRow[]): ListRow[] {
  return rows.filter((r) => (r.state === 'device' || r.state === 'offline') && r.connect === 0);
}

// get_size: "WxH" → numbers, or undefined for a failed or empty reply.
export function parseSize(reply: unknown): { width: number; height: number } | undefined {
  if (typeof reply !== 'string' || !reply.includes('x')) return undefined;
  const [w, h] = reply.split('x').map((p) => Number.parseInt(p, 10));
  if (!Number.isFinite(w) || !Number.isFinite(h)) return undefined;
  return { width: w!, height: h! };
}

export const SIZE_TABLE = [192, 216, 240, 264, 288, 312, 336, 360, 384, 408, 432, 480, 520, 560, 600, 640, 680, 760, 840, 920, 1000, 1080, 1160, 1240];
export const FPS_LIST = [5, 10, 15, 20, 24];
export const QUALITY_TEXTS = ['低', '中', '高', '超高'];

export interface Slider {
  key: 'screen.size' | 'monitor.size' | 'monitor.quality' | 'smailFps';
  label: string;
  min: number;
  max: number;
  tip(value: number): string;
}
export function regulatorSliders(localPhones: boolean): Slider[] {
  return [
    { key: 'screen.size', label: '大屏尺寸', min: 1, max: 13, tip: (v) => String(SIZE_TABLE[v + 10] ?? '') },
    { key: 'monitor.size', label: '小屏尺寸', min: 0, max: localPhones ? 18 : 11, tip: (v) => String(SIZE_TABLE[v] ?? '') },
    { key: 'monitor.quality', label: '小屏画质', min: 0, max: 3, tip: (v) => QUALITY_TEXTS[v] ?? '' },
    { key: 'smailFps', label: '小屏帧率', min: 0, max: localPhones ? 4 : 2, tip: (v) => String(FPS_LIST[v] ?? '') },
  ];
}
// Wheel down −1, wheel up +1, within the slider's range.
export function wheelStep(slider: Slider, value: number, deltaY: number): number {
  if (deltaY === 0) return value;
  const next = value + (deltaY > 0 ? -1 : 1);
  return Math.max(slider.min, Math.min(slider.max, next));
}

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// The size pass over the rows in state "device", one row at a time; a later build stops it
// (`stale`). A failed or empty reply keeps the stored size. Then the density pass, which this
// program's native side refuses for every row, so rows keep no density.
export async function sizePass(rows: ListRow[], call: Call, stale: () => boolean): Promise<void> {
  for (const row of rows) {
    if (stale()) return;
    if (row.state !== 'device') continue;
    try {
      const size = parseSize(await call('get_size', { serial: row.serial }));
      if (size && !stale()) {
        row.sourceWidth = size.width;
        row.sourceHeight = size.height;
      }
    } catch {
      // The stored size stays.
    }
  }
  for (const row of rows) {
    if (stale()) return;
    if (row.state !== 'device') continue;
    try {
      await call('get_density', { serial: row.serial });
    } catch {
      // Not a command of this program: no density.
    }
  }
}

// "重新投屏": every re-connectable row at once; the button shows its loading state for at least
// 3 s and at most 20 s whatever the calls do.
export async function reconnectRows(rows: ListRow[], call: Call, sleep: (ms: number) => Promise<void>): Promise<void> {
  const all = Promise.allSettled(rows.map((r) => call('reconnect_device', { serial: r.serial })));
  await Promise.all([sleep(3000), Promise.race([all, sleep(20000)])]);
}
