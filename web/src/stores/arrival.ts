// Phones coming, changing and going, as the client center announces their streams: loading flags,
// removal of a phone whose stream ended, updates of a connected phone, and a new phone turned into
// a connected one with its saved name and number (or a new number) and the results of its probes.
import { invokeAny } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { usePageState } from './pageState';
import { useUserStore } from './user';
import { isCloudOrVirtual, temps, useDeviceDBStore, useDevicesStore, type PagePhone } from './devices';

export interface Announcement {
  serial: string;
  serial_num?: string;
  model?: string;
  width: number;
  height: number;
  loading: number;
  [field: string]: unknown;
}

// Hooks of the later parts of the page: the usage report and the stream rate of a new phone.
export const arrivalHooks = {
  scheduleUsageReport: (): void => {},
  setStreamRate: (_phone: PagePhone, _fps: 'low' | 'normal'): void => {},
};

// The number a new phone receives: the smallest free number from 1 among phones of its kind.
export function getNewDeviceSort(phone: PagePhone): number {
  const connected = useDevicesStore();
  const db = useDeviceDBStore();
  const cloud = isCloudOrVirtual(phone);
  const all = [...db.deviceList, ...connected.deviceList, ...Object.values(connected.getOtherInfo())];
  const taken = [
    ...new Set(
      all
        .filter((p) => (cloud ? isCloudOrVirtual(p) && p.account === phone.account : !isCloudOrVirtual(p)))
        .map((p) => Number(p.sort))
        .filter((n) => Number.isFinite(n) && n !== 0),
    ),
  ].sort((a, b) => a - b);
  if (!taken.length || taken[0] !== 1) return 1;
  for (let i = 0; i < taken.length - 1; i++) if (taken[i + 1] !== taken[i] + 1) return taken[i] + 1;
  return taken[taken.length - 1] + 1;
}

const adding = new Set<string>();
const removedAt = new Map<string, number>();
const frames = new Map<string, Map<number, number>>();

export function resetArrival(): void {
  adding.clear();
  removedAt.clear();
  frames.clear();
}

// Lets an announcement pass unless a taller picture of the same phone was announced within 300 ms.
function framePasses(serial: string, height: number): boolean {
  const now = Date.now();
  let seen = frames.get(serial);
  if (!seen) frames.set(serial, (seen = new Map()));
  let tallest = 0;
  for (const [h, at] of seen) {
    if (now - at >= 300) seen.delete(h);
    else tallest = Math.max(tallest, h);
  }
  seen.set(height, now);
  return !(height < tallest);
}

function online(phone: PagePhone): void {
  const connected = useDevicesStore();
  const state = usePageState();
  phone.status = 'online';
  const flags = (temps[phone.onlySerial ?? phone.serial] ??= {});
  flags.changeMode = false;
  flags.hidInstallDriver = false;
  flags.hidPullOut = false;
  flags.cloudContact = false;
  phone.connectTime = Date.now();
  const selKey = (phone.serial_num as string) || phone.onlySerial;
  if (selKey && connected.selectDevices[selKey]) connected.selectDevices = { ...connected.selectDevices, [selKey]: phone };
  arrivalHooks.scheduleUsageReport();
  pageBus.emit('addDevice', phone);
  arrivalHooks.setStreamRate(phone, 'low');
  setTimeout(() => arrivalHooks.setStreamRate(phone, 'normal'), 3000);
  if (state.newDeviceStopRender) state.renderImage = false;
}

async function probe(command: string, serial: string): Promise<{ ok: true; value: unknown } | { ok: false }> {
  try {
    return { ok: true, value: await invokeAny(command, { serial }) };
  } catch {
    return { ok: false };
  }
}

export async function onAnnouncement(t: Announcement): Promise<void> {
  const connected = useDevicesStore();
  const db = useDeviceDBStore();
  const state = usePageState();
  const s = t.serial;
  if (typeof s !== 'string' || !s) return;
  t.userDelete = 0;
  if (!useUserStore()) return;

  // Loading flags.
  const flags = temps[s];
  if (Number(t.loading) === 1) {
    if (flags?.changeMode) {
      flags.changeMode = false;
      setTimeout(() => (flags.changeMode = true));
    } else connected.setLoading(s, true);
  } else if (connected.loading[s]) {
    connected.setLoading(s, false);
    if (flags) flags.changeMode = false;
  }

  // Zero size: the stream has ended (or is being set up again).
  if (Number(t.width) === 0 && Number(t.height) === 0) {
    const known = db.deviceIpMap[s];
    if (known && Number(known.p2p_local_disconnect) !== 1) connected.changeDeviceInfoAndSave([known], { p2p_local_disconnect: 1 });
    if (Number(t.loading) === 0) {
      adding.delete(s);
      removedAt.set(s, Date.now());
      connected.removeDevice(s);
    }
    return;
  }

  // A connected phone: its record follows the announcement.
  const held = connected.devices[s];
  if (held) {
    if (!state.filterDeviceFrameDebounce || framePasses(s, Number(t.height))) Object.assign(held, t);
    if (held.status !== 'online') {
      online(held);
      connected.updateDevices();
    }
    return;
  }

  // A new phone.
  await connected.otherInfoReady;
  if (Date.now() - (removedAt.get(s) ?? -Infinity) < 1000 || adding.has(s)) return;
  adding.add(s);
  const phone = t as PagePhone & Announcement;
  const info = connected.getOtherInfo();
  phone.sort = (info[s]?.sort as number | undefined) || getNewDeviceSort(phone);
  phone.name = phone.model;
  if (!s.includes('.')) {
    phone.onlySerial = s;
    const saved = info[s];
    if (saved) {
      for (const [field, value] of Object.entries(saved)) if (field !== 'serial' && field !== 'account') phone[field] = value;
    } else info[s] = phone;
  }
  connected.devices = { ...connected.devices, [s]: phone };
  online(phone);
  if (connected.current?.serial === s) Object.assign(connected.current, phone);
  if (state.filterDeviceFrameDebounce) framePasses(s, Number(t.height));

  const size = (async () => {
    let reply: unknown;
    try {
      reply = await invokeAny('get_size', { serial: s });
    } catch (error) {
      console.error('获取设备尺寸失败', error);
      throw error;
    }
    const text = typeof reply === 'string' ? reply : '';
    if (!text) return [Number(t.width), Number(t.height)];
    const [w, h] = text.split('x').map((n) => Number.parseInt(n, 10));
    return [w, h];
  })();
  const [ip, mode, sized, accessible, share] = await Promise.all([
    probe(s.includes('.') ? 'get_ip_serial' : 'get_serial_ip', s),
    probe('get_device_mode', s),
    size.then(
      (v) => ({ ok: true as const, value: v }),
      () => ({ ok: false as const }),
    ),
    probe('device_is_accessible', s),
    probe('get_device_share_info', s),
  ]);
  if (ip.ok) {
    phone.intranetIp = typeof ip.value === 'string' ? ip.value : '';
    if (temps[s]) temps[s].changeMode = false;
  }
  phone.mode = mode.ok && Number.isFinite(Number(mode.value)) ? Number(mode.value) : 0;
  if (sized.ok) [phone.sourceWidth, phone.sourceHeight] = sized.value as number[];
  if (accessible.ok) {
    phone.isAccessible = Boolean(accessible.value);
    if (accessible.value === true) phone.mode = 3;
  }
  if (share.ok) {
    const value = share.value as Record<string, unknown> | null;
    const has = value !== null && typeof value === 'object' && 'p2p_token' in value;
    phone.p2p_token = has ? value.p2p_token : '';
    phone.share_end = has ? value.share_end : '';
    phone.share_type = has ? value.share_type : '';
    phone.share_account = has ? value.share_user : '';
  }
  phone.userDelete = 0;
  phone.horizontalScreenReset = 0;
  pageBus.emit('addNewDeviceInstance', phone);
  connected.changeDeviceInfoAndSave([phone], phone);
}
