// The kinds of phone records and which view kind shows them. The native side of this program
// reports only its own phones; cloud, virtual and network phones come only from saved or
// imported records.
import { brandKey } from '@/composables/storage';
import { serverNow } from '@/services/serverTime';
import type { PagePhone } from './devices';
import type { TagType } from './pageState';

const modeOf = (p: PagePhone) => (typeof p.mode === 'number' && Number.isFinite(p.mode) ? p.mode : undefined);
const serialOf = (p: PagePhone | string) => (typeof p === 'string' ? p : String(p.serial ?? ''));

export function cloudSerialStart(): string {
  return localStorage.getItem(brandKey('CloudSerialStart')) ?? '127.';
}

export const isNetworkPhone = (p: PagePhone | string) => serialOf(p).includes('.');

export function isLocalPhone(p: PagePhone): boolean {
  const mode = modeOf(p);
  return mode !== undefined ? mode === 0 : !isNetworkPhone(p);
}

export function isCloudPhone(p: PagePhone): boolean {
  const mode = modeOf(p);
  return mode !== undefined ? mode === 10 : serialOf(p).startsWith(cloudSerialStart());
}

export function isVirtualPhone(p: PagePhone): boolean {
  const mode = modeOf(p);
  return (mode !== undefined && mode >= 11 && mode <= 13) || ['rtc', 'bgs', 'vd'].includes(String(p.type));
}

export function isOnlinePhone(p: PagePhone): boolean {
  if (p.status === undefined) return modeOf(p) !== 3;
  return p.status === 'online';
}

export const isHiddenPhone = (p: PagePhone) => p.hide === true;

// Shared out: in the page's share map, or shared with an end after the service time. Without a
// known service time no phone counts as shared out.
export function isSharedOut(p: PagePhone, shareMap: Record<string, unknown> = {}, now: () => number = serverNow): boolean {
  let at: number;
  try {
    at = now();
  } catch {
    return false;
  }
  if (Object.hasOwn(shareMap, p.onlySerial ?? p.serial)) return true;
  if (p.share_type !== 'share') return false;
  const end = typeof p.share_end === 'number' ? p.share_end : Date.parse(String(p.share_end ?? ''));
  return Number.isFinite(end) && end > at;
}

export const isSharedToUser = (p: PagePhone) => Boolean(p.p2p_token);

// Whether a record belongs in a view kind.
export function inViewKind(p: PagePhone, kind: TagType): boolean {
  if (kind === 'cloud') return isCloudPhone(p);
  if (kind === 'virtual') return isVirtualPhone(p);
  return !isCloudPhone(p) && !isVirtualPhone(p);
}
