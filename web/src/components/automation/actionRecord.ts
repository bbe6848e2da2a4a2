// Opening and closing the recording dialog: its phone becomes the only selected phone and the
// current one; closing lets both go.
import { useDevicesStore, isCloudOrVirtual, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { setCurrent } from '../wall/bigScreen';

export function openActionRecord(phone: PagePhone): void {
  const state = usePageState();
  const devices = useDevicesStore();
  if (state.actionDevice) return;
  if (!setCurrent(phone)) return;
  devices.setSelectDevice([phone], true);
  state.actionDevice = phone;
}

export function closeActionRecord(): void {
  const state = usePageState();
  state.actionDevice = null;
  setCurrent(null);
}

export const recordKind = (phone: PagePhone): 'local' | 'virtual' => (isCloudOrVirtual(phone) ? 'virtual' : 'local');
