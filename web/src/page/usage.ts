// Usage events that the page reports through `sync_client_stat`: once per dedupe key, or once a
// day, each with the application version, brand code, computer id and signed-in account.
import { invoke, invokeAny } from '@/native/invoke';
import { appVersion } from '@/native/shell';
import { storageBrandCode } from '@/composables/storage';
import { useUserStore } from '@/stores/user';

export interface UsageOptions {
  dedupeKey?: string;
  oncePerDayKey?: string | true;
  command?: string;
}

let versionPromise: Promise<string> | null = null;
let computerIdPromise: Promise<string> | null = null;

// The version and the computer id are asked once per page life; concurrent reports share them.
function sharedVersion(): Promise<string> {
  return (versionPromise ??= appVersion().then(
    (v) => (typeof v === 'string' ? v : ''),
    () => '',
  ));
}

function sharedComputerId(): Promise<string> {
  return (computerIdPromise ??= invoke('get_computer_id').then(
    (v) => (typeof v === 'string' ? v : ''),
    () => '',
  ));
}

export function resetUsageCache(): void {
  versionPromise = computerIdPromise = null;
}

function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function asText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function signedInAccount(): string {
  try {
    return asText(useUserStore().user.email);
  } catch {
    return '';
  }
}

export async function reportUsage(
  event: string,
  fields: Record<string, unknown> = {},
  options: UsageOptions = {},
): Promise<boolean> {
  const brand = storageBrandCode();
  const dedupeEntry = options.dedupeKey ? `analytics:dedupe:${brand}:${event}:${options.dedupeKey}` : null;
  const dayKey = options.oncePerDayKey === true ? 'default' : options.oncePerDayKey;
  const dayEntry = dayKey ? `analytics:once-day:${brand}:${event}:${dayKey}` : null;
  if (dedupeEntry && localStorage.getItem(dedupeEntry) !== null) return false;
  if (dayEntry && localStorage.getItem(dayEntry) === today()) return false;

  const [version, computerId] = await Promise.all([sharedVersion(), sharedComputerId()]);
  const record: Record<string, string> = {
    event_name: event,
    event_time: String(Date.now()),
    client_version: version,
    brand_code: brand,
    computer_id: computerId,
    user_account: signedInAccount(),
  };
  for (const [k, v] of Object.entries(fields)) record[k] = asText(v);
  try {
    await invokeAny(options.command ?? 'sync_client_stat', { paramMap: record });
  } catch (error) {
    console.warn('usage event', event, error);
    return false;
  }
  if (dedupeEntry) localStorage.setItem(dedupeEntry, String(Date.now()));
  if (dayEntry) localStorage.setItem(dayEntry, today());
  return true;
}
