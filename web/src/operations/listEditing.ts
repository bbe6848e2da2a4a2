// Editing the phone list: numbers (all drawn phones at once, or the selected ones in a row or with
// one number), names, notes and removing phones that are gone. Every change goes through the
// device store and asks for a backup of the phone information.
import { shallowRef } from 'vue';
import { t } from '@/i18n';
import { backup } from '@/page/deviceInfo';
import { ui } from '@/page/ui';
import { isCloudOrVirtual, temps, useDevicesStore, useOfflineStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';

export const MAX_SORT = 99_999;
export const MAX_NAME = 50;
export const MAX_REMARK = 2000;
export const REMARK_SAVE_MS = 2000;

export type SortMode = 'order' | 'same';

// Which edit the number/name dialog shows, for which phones (taken when the menu asked).
export const editing = shallowRef<{ kind: 'sort' | 'name'; phones: PagePhone[] } | null>(null);

export function openEdit(kind: 'sort' | 'name', clicked?: PagePhone | null): void {
  let phones = selectedPhones();
  if (!phones.length && clicked) phones = [clicked];
  if (!phones.length) return;
  editing.value = { kind, phones };
  const state = usePageState();
  state.show_device_menu = false;
  state.showChangeDeviceInfo = true;
}

export function closeEdit(): void {
  editing.value = null;
  usePageState().showChangeDeviceInfo = false;
}

const keyOf = (p: PagePhone) => p.onlySerial ?? p.serial;

// "重置手机编号": the drawn phones of this program get 1, 2, 3, … in the wall's order.
export function renumberAll(): boolean {
  const devices = useDevicesStore();
  const drawn = (devices.renderList as PagePhone[]).filter((p) => !isCloudOrVirtual(p) && !String(p.serial ?? '').includes('.'));
  if (!drawn.length) return false;
  drawn.forEach((phone, i) => devices.changeDeviceInfo(phone, { sort: i + 1 }));
  devices.updateDevices();
  devices.savedOtherInfo();
  backup();
  ui.message.success(t('tag.msg.resetSortOk'));
  return true;
}

// What the number input keeps of a typed text: digits only, at most 99,999, and in consecutive
// mode low enough that the last phone's number stays within it.
export function limitSort(text: string, mode: SortMode, count: number): string {
  const digits = String(text ?? '').replace(/\D/g, '').slice(0, 20);
  if (!digits) return '';
  const max = mode === 'order' ? Math.max(MAX_SORT - Math.max(count, 1) + 1, 0) : MAX_SORT;
  return String(Math.min(Number(digits), max));
}

// The last number a consecutive numbering gives ("0" while the input is empty).
export function lastSort(text: string, count: number): string {
  return text ? String(Number(text) + count - 1) : '0';
}

// The selected phones in menu order: the big-screen phone first.
export function selectedPhones(): PagePhone[] {
  return [...(useDevicesStore().selectAllList as PagePhone[])];
}

export function applySort(phones: PagePhone[], text: string, mode: SortMode): boolean {
  if (!text || !phones.length) return false;
  const devices = useDevicesStore();
  const start = Number(text);
  if (mode === 'order') {
    phones.forEach((phone, i) => devices.changeDeviceInfo(phone, { sort: start + i }));
    devices.updateDevices();
    devices.savedOtherInfo();
  } else devices.changeDeviceInfoAndSave(phones, { sort: start });
  backup();
  return true;
}

export function applyName(phones: PagePhone[], name: string): boolean {
  const text = [...String(name ?? '')].slice(0, MAX_NAME).join('');
  if (!text || !phones.length) return false;
  useDevicesStore().changeDeviceInfoAndSave(phones, { name: text });
  backup();
  return true;
}

// The text a single phone's input starts with.
export const initialName = (phone: PagePhone | undefined) => String(phone?.name || phone?.model || '');

export function saveRemark(phone: PagePhone, remark: string): void {
  backup();
  useDevicesStore().changeDeviceInfoAndSave(phone, { remark: [...String(remark ?? '')].slice(0, MAX_REMARK).join('') });
}

// Opens the phone's note window, or closes it when it is open.
export function toggleRemark(phone: PagePhone): void {
  const state = usePageState();
  const open = state.remarkDevice as PagePhone[];
  state.remarkDevice = open.some((p) => keyOf(p) === keyOf(phone)) ? open.filter((p) => keyOf(p) !== keyOf(phone)) : [...open, phone];
}

const replacing = (p: PagePhone) => Boolean(temps[keyOf(p)]?.replaceLoading);

// "删除设备" from the menu of `clicked`: the selected offline phones go, keeping their number, name
// and note for their next connection. When none of the selected phones is offline, only the
// right-clicked phone goes, and never while it is online.
export async function removeOffline(clicked: PagePhone | null | undefined): Promise<PagePhone[]> {
  const devices = useDevicesStore();
  const offline = useOfflineStore();
  const state = usePageState();
  const candidates = (devices.selectAllList as PagePhone[]).filter((p) => p.status !== 'online');
  if (clicked && clicked.status !== 'online' && !candidates.some((p) => keyOf(p) === keyOf(clicked))) candidates.push(clicked);
  if (!candidates.filter((p) => !replacing(p)).length) return [];
  let targets = (offline.select as PagePhone[]).filter((p) => !replacing(p));
  if (!targets.length) targets = candidates.filter((p) => !replacing(p) && p.status !== 'online');
  if (!targets.length) return [];
  await offline.remove(targets, state.tagType === 'cloud');
  return targets;
}
