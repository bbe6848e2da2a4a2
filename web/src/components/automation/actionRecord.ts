// Opening and closing the recording dialog: its phone becomes the only selected phone and the
// current one; closing lets both go. The menus and the panel open it by its page-state flag
// (`actionDevice`), so the dialog takes its phone over itself when the flag is set.
import { useDevicesStore, isCloudOrVirtual, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { setCurrent } from '../wall/bigScreen';

// Makes the flagged phone the current one, selected alone. The big screen refuses to change while a
// recording phone is set, so the flag is let go for the change and set again (in the same turn, so
// nothing watching it sees the gap). False when the big screen refused the phone.
export function takeActionPhone(phone: PagePhone): boolean {
  const state = usePageState();
  const devices = useDevicesStore();
  state.actionDevice = null;
  if (!setCurrent(phone)) return false;
  devices.setSelectDevice([phone], true);
  state.actionDevice = phone;
  return true;
}

export function closeActionRecord(): void {
  const state = usePageState();
  state.actionDevice = null;
  setCurrent(null);
}

export const recordKind = (phone: PagePhone): 'local' | 'virtual' => (isCloudOrVirtual(phone) ? 'virtual' : 'local');
