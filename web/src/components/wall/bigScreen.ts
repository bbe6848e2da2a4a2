// Opening, changing and closing the big screen. The device store only keeps the current phone;
// what changing it means for the phones (their `hide` flag, the selection, the signal other parts
// wait for) is done here. Stream parameters follow the current phone by themselves.
import { i18nTranslate } from '@/i18n';
import { ui } from '@/page/ui';
import { useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { deviceBus, pageBus } from '@/utils/emitter';
import { controllable, phoneKey } from './wall';

// onlySerial → the `hide` a phone had when it was opened in the big screen.
const hideBefore = new Map<string, boolean>();

// Hooks of later parts: the big screen's screen controller is dropped when it closes.
export const bigScreenHooks = { closed: (_phone: PagePhone): void => {} };

export interface SetCurrentOptions {
  // Keep the previously opened phone selected even when it was not selected before.
  keepPrevSelected?: boolean;
}

// Returns false when the change was refused (a recording is under way).
export function setCurrent(phone: PagePhone | null, place: [string, string] | null = null, options: SetCurrentOptions = {}): boolean {
  const devices = useDevicesStore();
  const state = usePageState();
  const prev = devices.current;
  if (phone && prev && phoneKey(prev) === phoneKey(phone)) {
    state.deviceCurrentPos = place ?? state.deviceCurrentPos;
    return true;
  }
  if (state.actionDevice) {
    ui.message.warning(i18nTranslate('fun.action.toggerScreenTip'));
    return false;
  }
  if (prev) {
    const key = phoneKey(prev);
    if (hideBefore.has(key)) prev.hide = hideBefore.get(key);
    hideBefore.delete(key);
    if (!options.keepPrevSelected && state.prevBigSerial === key && !state.prevBigCheck) devices.removeSelectDevice([prev]);
    bigScreenHooks.closed(prev);
  }
  if (phone) {
    const key = phoneKey(phone);
    hideBefore.set(key, Boolean(phone.hide));
    phone.hide = false;
    state.prevBigSerial = key;
    state.prevBigCheck = Boolean(devices.selectDevices[key]);
  }
  state.deviceCurrentPos = phone ? place : null;
  devices.setCurrent(phone);
  devices.updateDevices();
  deviceBus.emit('setCurrent', phone);
  return true;
}

// A double click or the zoom button on a cell: open it and select it.
export function openFromCell(phone: PagePhone, group: string, cell?: Element): void {
  const devices = useDevicesStore();
  const state = usePageState();
  if (!controllable(phone) || state.highlightDevices.length) return;
  const key = phoneKey(phone);
  if (!setCurrent(phone, [group, key])) return;
  if (cell) state.bigScrollToCenterEl = cell;
  pageBus.emit('bigScreenPosition');
  if (!devices.selectDevices[key]) devices.setSelectDevice([phone]);
}

// A phone unplugged while it is the big screen's phone closes the big screen.
export function watchRemoval(): () => void {
  return deviceBus.on('removeDevice', (serial: string) => {
    const devices = useDevicesStore();
    const cur = devices.current;
    if (cur && (cur.serial === serial || cur.onlySerial === serial)) setCurrent(null);
  });
}

// The big screen's turn: the menu items add or take a quarter; the box follows on "rotateCalc".
export function rotateBigScreen(by: number): void {
  const state = usePageState();
  state.screenRotate = (Number(state.screenRotate) || 0) + by;
  pageBus.emit('rotateCalc');
}

// Whether the big screen's frame is wider than high: a landscape phone, or a portrait one turned
// a quarter.
export function bigFrameLandscape(): boolean {
  const cur = useDevicesStore().current;
  const landscape = Boolean(cur && Number(cur.width) > Number(cur.height));
  const turned = Math.abs(Math.trunc((Number(usePageState().screenRotate) || 0) / 90)) % 2 === 1;
  return landscape !== turned;
}

// The side panel's orientation toggle: a landscape frame turns forward, a portrait one back.
export function toggleBigOrientation(): void {
  rotateBigScreen(bigFrameLandscape() ? 90 : -90);
}

export function resetBigScreen(): void {
  hideBefore.clear();
}
