// A phone's installed apps as its menu lists them: loading (only the newest load touches the
// list), the icon cache, the list order, launching, closing and uninstalling.
import { invokeAny } from '@/native/invoke';
import { pinyinOf, fuzzyPattern } from './menuOrder';
import { getClock, operationSeams, runOnDevices, settleAll, type Phone } from './runner';

export interface AppEntry {
  path: string;
  apk: string;
  bundle_id: string;
  app_name?: string;
  label?: string;
  pinyin?: string;
  version?: string;
  versionName?: string;
  icon?: string;
  disabled?: boolean;
  type?: 'custom';
  unloading?: boolean;
}

export interface CachedApp {
  path: string;
  apk?: string | null;
  icon?: string | null;
  label?: string | null;
  launchActivity?: string | null;
  packageName?: string | null;
  versionName?: string | null;
  pinyin?: string | null;
}

// The table phoneApkList of the database "other".
export interface AppCache {
  select(apks: string[]): Promise<CachedApp[]>;
  insert(rows: CachedApp[]): Promise<void>;
  clear(): Promise<void>;
}

export const SETTINGS_APP: AppEntry = {
  path: 'com.apple.Preferences',
  apk: 'com.apple.Preferences',
  bundle_id: 'com.apple.Preferences',
  label: '设置',
  icon: 'i-majesticons:settings-cog',
  type: 'custom',
};
export const FALLBACK_ICON = 'i-mingcute:android-2-fill';

const CLEAR_KEY = 'appList:prevClearTime';
const DAY_MS = 24 * 3600 * 1000;
export const PIN_KEY = 'appList:topPinArray';

// Empties the cache at the first build more than a day after the last clearing.
export async function dailyClear(cache: AppCache, now = getClock().now()): Promise<boolean> {
  const last = Number(localStorage.getItem(CLEAR_KEY) ?? 0) || 0;
  if (now - last <= DAY_MS) return false;
  await cache.clear();
  localStorage.setItem(CLEAR_KEY, String(now));
  return true;
}

function entryOf(raw: Record<string, unknown>): AppEntry | null {
  const id = typeof raw.bundle_id === 'string' ? raw.bundle_id : undefined;
  if (!id) return null;
  const name = typeof raw.app_name === 'string' ? raw.app_name : undefined;
  return {
    path: id,
    apk: id,
    bundle_id: id,
    app_name: name,
    label: name,
    pinyin: name ? pinyinOf(name) : undefined,
    version: typeof raw.version === 'string' ? raw.version : undefined,
    versionName: typeof raw.version === 'string' ? raw.version : undefined,
    icon: typeof raw.icon === 'string' ? raw.icon : undefined,
  };
}

export function parseAppList(reply: unknown): AppEntry[] {
  let value = reply;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw) => (raw && typeof raw === 'object' ? [entryOf(raw as Record<string, unknown>)].filter((e): e is AppEntry => e !== null) : []));
}

const asciiStart = /^[A-Za-z0-9_]/;
// Listed order: labelled entries by pinyin, names that do not start with an ASCII letter, digit
// or underscore first; the settings entry before all.
export function orderApps(entries: AppEntry[]): AppEntry[] {
  const named = entries.filter((e) => e.label && !e.disabled && e.type !== 'custom');
  named.sort((a, b) => {
    if (!a.pinyin) return -1;
    if (!b.pinyin) return 1;
    return a.pinyin < b.pinyin ? -1 : a.pinyin > b.pinyin ? 1 : 0;
  });
  const other = named.filter((e) => !asciiStart.test(e.label!));
  const ascii = named.filter((e) => asciiStart.test(e.label!));
  return [SETTINGS_APP, ...other, ...ascii];
}

// The section's order: the settings entry, the pinned apps in pinning order, then the rest.
export function withPins(ordered: AppEntry[], pins: string[]): AppEntry[] {
  const custom = ordered.filter((e) => e.type === 'custom');
  const rest = ordered.filter((e) => e.type !== 'custom');
  const pinned = pins.map((id) => rest.find((e) => e.bundle_id === id)).filter((e): e is AppEntry => Boolean(e));
  return [...custom, ...pinned, ...rest.filter((e) => !pins.includes(e.bundle_id))];
}

export function readPins(): string[] {
  try {
    const list = JSON.parse(localStorage.getItem(PIN_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}
export function setPinned(bundleId: string, on: boolean): string[] {
  const pins = readPins().filter((id) => id !== bundleId);
  if (on) pins.push(bundleId);
  localStorage.setItem(PIN_KEY, JSON.stringify(pins));
  return pins;
}

export function searchApps(entries: AppEntry[], query: string): AppEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  const pattern = fuzzyPattern(q);
  return entries.filter((e) => pattern.test((e.pinyin ?? pinyinOf(e.label ?? '')).toLowerCase()));
}

export interface AppListView {
  // The shown phone's serial (a load for another phone stops).
  shownSerial(): string | undefined;
  setLoading(on: boolean): void;
  setList(entries: AppEntry[]): void;
}

// Loads of one app section. Each load takes a number; a load that is no longer the newest, or
// whose phone is no longer shown, stops at its next step without touching the list.
export class AppListLoader {
  private loadNo = 0;
  constructor(
    private readonly view: AppListView,
    private readonly cache: AppCache,
    private readonly call: (command: string, args: Record<string, unknown>) => Promise<unknown> = invokeAny,
  ) {}

  stop(): void {
    this.loadNo++;
  }

  async load(serial: string): Promise<void> {
    const no = ++this.loadNo;
    const live = () => no === this.loadNo && this.view.shownSerial() === serial;
    this.view.setList([]);
    this.view.setLoading(true);
    const pending: CachedApp[] = [];
    let flushTimer: ReturnType<typeof setTimeout> | undefined;
    const flush = () => {
      if (flushTimer !== undefined) clearTimeout(flushTimer);
      flushTimer = undefined;
      if (!pending.length) return;
      const rows = pending.splice(0);
      this.cache.insert(rows).catch((e: unknown) => console.error('app cache', e));
    };
    const queue = (row: CachedApp) => {
      pending.push(row);
      if (pending.length >= 20) flush();
      else flushTimer ??= setTimeout(flush, 300);
    };
    try {
      let reply: unknown;
      try {
        reply = await this.call('get_apk_list', { serial });
      } catch (error) {
        console.error('get_apk_list', error);
        reply = '';
      }
      if (!live()) return;
      const entries = parseAppList(reply);
      if (!entries.length) {
        this.view.setLoading(false);
        this.view.setList([]);
        return;
      }
      let cached: CachedApp[] = [];
      try {
        cached = await this.cache.select(entries.map((e) => e.apk));
      } catch (error) {
        console.error('app cache', error);
      }
      if (!live()) return;
      const byApk = new Map(cached.map((row) => [row.apk ?? row.path, row]));
      const listed: AppEntry[] = [];
      let first = true;
      const show = () => {
        if (first) this.view.setLoading(false);
        first = false;
        this.view.setList(orderApps(listed));
      };
      for (const entry of entries) {
        const row = byApk.get(entry.apk);
        if (row && row.label) {
          listed.push({ ...entry, icon: row.icon ?? '', label: row.label, pinyin: row.pinyin ?? pinyinOf(row.label) });
          show();
          continue;
        }
        if (row) continue; // cached without a name: not listed until the daily clearing
        let icon: unknown = '';
        try {
          icon = await this.call('get_apk_info', { serial, fileName: entry.path, package: entry.apk });
        } catch (error) {
          console.error('get_apk_info', error);
        }
        if (!live()) return;
        const done: AppEntry = { ...entry, icon: typeof icon === 'string' ? icon : '' };
        done.pinyin = done.label ? pinyinOf(done.label) : undefined;
        if (!done.label) done.disabled = true;
        queue({
          path: done.path,
          apk: done.apk,
          icon: done.icon ?? '',
          label: done.label ?? '',
          launchActivity: '',
          packageName: done.apk,
          versionName: done.versionName ?? '',
          pinyin: done.pinyin ?? '',
        });
        if (!done.disabled) listed.push(done);
        show();
      }
      if (first) this.view.setLoading(false);
    } finally {
      flush();
    }
  }
}

// Launches an app on the control targets, with the delay-sync pause between phones and the
// random delay before every phone after the first.
export async function launchApp(bundleId: string, phones = operationSeams().controlTargets()): Promise<void> {
  const seams = operationSeams();
  const clock = getClock();
  const random = seams.randomDelay('launchApp');
  const calls = await runOnDevices(
    async (phone, index) => {
      if (index > 0 && random) {
        const [min, max] = random;
        await clock.sleep(Math.round(min + clock.random() * Math.max(0, max - min)));
      }
      return invokeAny('launch_app', { serial: phone.serial, package: bundleId });
    },
    phones,
    seams.delaySync('launchApp'),
  );
  await settleAll(calls);
}

export async function closeApp(path: string, phones = operationSeams().controlTargets()): Promise<void> {
  await settleAll(await runOnDevices((phone) => invokeAny('app_stop', { serial: phone.serial, activity: path }), phones));
}

// Uninstalls on every selected phone of modes 0 to 4 at once. Returns the phones whose reply was
// 0 (failed); each asked phone's list is refreshed afterwards.
export async function uninstallApp(entry: AppEntry, onFailed: (phone: Phone) => void, phones = operationSeams().selection()): Promise<Phone[]> {
  const targets = phones.filter((p) => {
    const mode = Number(p.mode ?? 0);
    return mode >= 0 && mode <= 4;
  });
  const failed: Phone[] = [];
  entry.unloading = true;
  await Promise.allSettled(
    targets.map(async (phone) => {
      const reply = await invokeAny('app_uninstall', { serial: phone.serial, bundleId: entry.bundle_id });
      if (reply === 0 || reply === '0') {
        failed.push(phone);
        onFailed(phone);
      }
    }),
  );
  entry.unloading = false;
  for (const phone of targets) {
    invokeAny('plugin:event|emit', { event: 'app_list_refresh', payload: { serial: phone.serial } }).catch(() => {});
  }
  return failed;
}

// The cache over the table phoneApkList: one query with one bound parameter per bundle identifier.
export function tableCache(table: {
  get(clause?: string, params?: unknown[]): Promise<Record<string, unknown>[] | undefined>;
  insert(rows: Record<string, unknown>[]): Promise<void>;
  clear(): Promise<void>;
}): AppCache {
  return {
    async select(apks) {
      if (!apks.length) return [];
      const rows = await table.get(`WHERE apk IN (${apks.map(() => '?').join(',')})`, apks);
      return (rows ?? []) as unknown as CachedApp[];
    },
    insert: (rows) => table.insert(rows as unknown as Record<string, unknown>[]),
    clear: () => table.clear(),
  };
}
