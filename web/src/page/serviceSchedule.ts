// The page's own view of the maker's services and its scheduled device report.
//
// Network state: `networkwarnShow` is the page's finding (a failed service check, or the browser
// offline); it is cleared only by a check answering 200 — every 5 s while it is on, every 30 min
// in any case, or when the browser comes online. The native finding (`networkwarnShow2`) comes
// from the `network_status` event (./backendEvents).
//
// Device report: which phones this computer served today, once per phone and local day; 1 s after
// start, every 2 h, and 10 s after the last of a burst of phones coming online.
import { ref } from 'vue';
import { errorText, invokeAny } from '@/native/invoke';
import { appVersion } from '@/native/shell';
import { isPlainObject } from '@/utils/json';

export const networkwarnShow = ref(false);

export const CHECK_WHILE_WARNED_MS = 5000;
export const CHECK_ALWAYS_MS = 1_800_000;

async function serviceReachable(): Promise<boolean> {
  try {
    const reply = await invokeAny('check_service');
    return isPlainObject(reply) && Number(reply.code) === 200;
  } catch (error) {
    console.warn('check_service', errorText(error));
    return false;
  }
}

export function startNetworkState(): () => void {
  void serviceReachable();
  const onOnline = async () => {
    networkwarnShow.value = !(await serviceReachable());
  };
  const onOffline = () => {
    networkwarnShow.value = true;
  };
  // Checks may overlap; each reply sets the state by itself, the last one wins.
  const recheck = async () => {
    const ok = await serviceReachable();
    console.warn('网络异常，检测网络', ok);
    if (ok) networkwarnShow.value = false;
  };
  const fast = setInterval(() => {
    if (networkwarnShow.value) void recheck();
  }, CHECK_WHILE_WARNED_MS);
  const slow = setInterval(() => void recheck(), CHECK_ALWAYS_MS);
  window.addEventListener('online', onOnline);
  window.addEventListener('offline', onOffline);
  return () => {
    clearInterval(fast);
    clearInterval(slow);
    window.removeEventListener('online', onOnline);
    window.removeEventListener('offline', onOffline);
  };
}

// ---------------------------------------------------------------- device report

export interface ReportedPhone {
  onlySerial?: string;
  serial: string;
  mode?: number;
  lastReportTime?: number;
  [field: string]: unknown;
}

export interface DeviceReportContext {
  phones: () => ReportedPhone[];
  save: (phone: ReportedPhone, changes: { lastReportTime: number }) => void;
  account: () => string;
  brandCode: () => string;
}

const reportedModes = new Set([0, 1, 2, 3, 4]);

function startOfToday(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

export async function reportDevices(ctx: DeviceReportContext): Promise<Record<string, string>> {
  const [computerId, version] = await Promise.all([
    invokeAny('get_computer_id').then(
      (v) => (typeof v === 'string' ? v : ''),
      () => '',
    ),
    appVersion().then(
      (v) => (typeof v === 'string' ? v : ''),
      () => '',
    ),
  ]);
  const now = new Date();
  const dayStart = startOfToday(now);
  // Marked before the call returns, so overlapping reports never report a phone twice a day.
  const due = ctx
    .phones()
    .filter((p) => reportedModes.has(Number(p.mode ?? 0)) && !(Number(p.lastReportTime) >= dayStart));
  for (const phone of due) ctx.save(phone, { lastReportTime: now.getTime() });
  console.log('本次上报的设备', due);
  const serials = due.map((p) => p.onlySerial ?? p.serial);
  const paramMap: Record<string, string> = { Version: version };
  const account = ctx.account();
  if (account !== '') paramMap.ClientUserName = account;
  Object.assign(paramMap, {
    BrandCode: ctx.brandCode(),
    ComputerId: computerId,
    PhoneNum: String(serials.length),
    Serials: serials.join(','),
  });
  try {
    await invokeAny('sync_client_stat', { paramMap });
  } catch (error) {
    // Not repeated: the phones already carry today's mark.
    console.warn('sync_client_stat', errorText(error));
  }
  return paramMap;
}

export const FIRST_REPORT_MS = 1000;
export const REPORT_EVERY_MS = 7_200_000;
export const AFTER_ONLINE_MS = 10_000;

// Starts the schedule; answers the function that a phone coming online calls.
export function startDeviceReports(ctx: DeviceReportContext): { phoneOnline(): void; stop(): void } {
  const run = () => void reportDevices(ctx);
  const first = setTimeout(run, FIRST_REPORT_MS);
  const every = setInterval(run, REPORT_EVERY_MS);
  let afterOnline: ReturnType<typeof setTimeout> | undefined;
  return {
    phoneOnline(): void {
      clearTimeout(afterOnline);
      afterOnline = setTimeout(run, AFTER_ONLINE_MS);
    },
    stop(): void {
      clearTimeout(first);
      clearInterval(every);
      clearTimeout(afterOnline);
    },
  };
}
