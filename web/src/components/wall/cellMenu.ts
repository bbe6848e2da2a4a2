// The phone menu opened by a right click on a wall cell, whichever way the click arrives (the
// wall's own context menu, or a driven cell's touch layer telling a click from a press). The
// cell's place is kept so that the menu's "open large" opens the phone at the right place.
import { useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { useSettingsStore } from '@/stores/settings';
import { phoneKey } from './wall';

let place: [string, string] | null = null;
export const menuPlace = (): [string, string] | null => place;

// The group a cell belongs to, read from its key ("<group>-<onlySerial>").
export function cellGroup(target: EventTarget | null): string | null {
  const cell = target instanceof Element ? target.closest<HTMLElement>('.areaSelectItem') : null;
  const key = cell?.dataset.key;
  const only = cell?.dataset.onlySerial;
  if (key === undefined || only === undefined || !key.endsWith(`-${only}`)) return null;
  return key.slice(0, key.length - only.length - 1);
}

const shared = (p: PagePhone) => Number(p.share) === 1;

export function openCellMenu(phone: PagePhone, e: MouseEvent, group: string | null = cellGroup(e.target)): void {
  const devices = useDevicesStore();
  const state = usePageState();
  const key = phoneKey(phone);
  place = [group ?? '', key];
  // Phones shared out to another account cannot be driven alongside phones of one's own.
  if (!shared(phone)) {
    const out = Object.values(devices.selectDevices).filter(shared);
    if (out.length) devices.removeSelectDevice(out);
  }
  if (!devices.selectDevices[key]) devices.setSelectDevice([phone], !e.ctrlKey);
  state.contextmenuTag = null;
  state.rightClickDevice = phone;
  state.menuType = useSettingsStore().layoutMethon === 'tag' ? 'group' : 'home';
  state.screen = { ...state.screen, x: e.clientX, y: e.clientY };
  state.show_device_menu = true;
}
