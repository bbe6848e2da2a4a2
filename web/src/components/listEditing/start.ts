// The phone list's editing: the menu's number, name and removal entries, and the note windows.
import { fill } from '@/components/slots';
import { openEdit, removeOffline } from '@/operations/listEditing';
import { pageBus } from '@/utils/emitter';
import type { PagePhone } from '@/stores/devices';
import ChangeDeviceInfoDialog from './ChangeDeviceInfoDialog.vue';
import RemarkWindows from './RemarkWindows.vue';

export function startListEditing(): void {
  fill('homeDialogs', 'changeDeviceInfo', ChangeDeviceInfoDialog);
  fill('homeDialogs', 'remarkDevice', RemarkWindows);
  pageBus.on('changeSort', (phone?: PagePhone) => openEdit('sort', phone));
  pageBus.on('changeName', (phone?: PagePhone) => openEdit('name', phone));
  pageBus.on('removeOfflineDevice', (phone?: PagePhone) => {
    removeOffline(phone).catch((error: unknown) => console.error('remove phones', error));
  });
}
