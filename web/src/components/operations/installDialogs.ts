// Puts the install and import dialogs and the queue button on the home screen, and connects them
// to the menu's "安装IPA" / "导入文件" and to a record shown from the queue.
import { defineComponent, h } from 'vue';
import { pageBus } from '@/utils/emitter';
import { fill } from '@/components/slots';
import { createInstallFlow, type InstallFlowDeps } from '@/operations/installFlow';
import type { QueueType } from '@/operations/installQueue';
import type { useSettingsStore } from '@/stores/settings';
import type { useDevicesStore } from '@/stores/devices';
import { usePlainStorage } from '@/composables/storage';
import QueueDialog from './QueueDialog.vue';
import QueueButton from './QueueButton.vue';

type Settings = ReturnType<typeof useSettingsStore>;
type Devices = ReturnType<typeof useDevicesStore>;

export function startInstallDialogs(
  queue: InstallFlowDeps['queue'],
  platform: InstallFlowDeps['platform'],
  devices: Devices,
  settings: Settings,
) {
  const autoSave = usePlainStorage('autoSaveMediaFileKey', true);
  const flow = createInstallFlow({ queue, platform, selection: () => devices.selectAll, autoFormat: () => Boolean(autoSave.value) });
  // The flag of each dialog in the settings store ("apk" installs, "transferFile" imports).
  const holder = (type: QueueType) => (type === 'apk' ? settings.apk : settings.transferFile);
  // Records live until the page reloads, so a dialog left open before the reload has nothing to show.
  settings.apk.show = false;
  settings.transferFile.show = false;
  pageBus.on('openInstall', (type: QueueType) => {
    // The menu closes first; the dialog follows the chosen files.
    setTimeout(() => void flow.choose(type), 100);
  });
  pageBus.on('openQueueDialog', (type: QueueType) => {
    holder(type).show = true;
  });
  const dialog = (type: QueueType) =>
    defineComponent({
      name: type === 'apk' ? 'InstallDialog' : 'ImportDialog',
      setup: () => () =>
        h(QueueDialog, {
          type,
          queue,
          flow,
          selectionCount: () => devices.selectAll.length,
          show: holder(type).show,
          'onUpdate:show': (v: boolean) => (holder(type).show = v),
        }),
    });
  fill('homeDialogs', 'installQueue', dialog('apk'), () => settings.apk.show);
  fill('homeDialogs', 'fileTransfer', dialog('file'), () => settings.transferFile.show);
  fill('sidebar', 'installQueue', defineComponent({ name: 'InstallQueueButton', setup: () => () => h(QueueButton, { queue }) }), () => queue.queue.length > 0);
  return flow;
}
