// Binds the phone operations to the page: the device store's selections, the settings' delays,
// the control targets and task state of the input and automation sides where they are offered.
import { watch, type Ref } from 'vue';
import { useBrandStorage } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import type { useDevicesStore, PagePhone } from '@/stores/devices';
import type { useSettingsStore } from '@/stores/settings';
import { usePageState } from '@/stores/pageState';
import { startLocalPlatform } from './localPlatform';

type Devices = ReturnType<typeof useDevicesStore>;
type Settings = ReturnType<typeof useSettingsStore>;

// The input side publishes its control targets as window.tools.getAllSelectDevices and the
// automation side a phone's task as window.tools.deviceTaskType; both are read at call time so
// that either may arrive later.
function tools(): Record<string, unknown> {
  return (window.tools ?? {}) as Record<string, unknown>;
}

export function startOperations(devices: Devices, settings: Settings, delaySwitch: Ref<Record<string, boolean>>) {
  const delayTime = useBrandStorage<[number, number]>('delayTime', [200, 2000]);
  return startLocalPlatform({
    seams: {
      controlTargets: () => {
        const fn = tools().getAllSelectDevices;
        const list = typeof fn === 'function' ? (fn as () => unknown)() : undefined;
        return Array.isArray(list) ? (list as PagePhone[]) : devices.selectAll;
      },
      selection: () => devices.selectAll,
      selectionList: () => devices.selectAllList,
      taskType: (phone) => {
        const fn = tools().deviceTaskType;
        const type = typeof fn === 'function' ? (fn as (p: PagePhone) => unknown)(phone) : undefined;
        return typeof type === 'string' && type ? type : undefined;
      },
      delaySync: (kind) => (settings.delaySyncSwitch && delaySwitch.value?.[kind] ? Number(settings.delaySyncInterval) * 1000 || 0 : 0),
      randomDelay: (kind) => {
        if (!settings.randomDelay || !delaySwitch.value?.[kind]) return undefined;
        const [min, max] = Array.isArray(delayTime.value) ? delayTime.value : [200, 2000];
        return [Number(min) || 0, Number(max) || 0];
      },
      smoothControl: () => Boolean(settings.smoothControl),
    },
    remove: (serial) => devices.removeDevice(serial),
    // The current, right-clicked and controlled phones (the hovered one and the Alt-held one, which
    // the input side announces on the page bus) change which phones an operation reaches.
    watchSelection: (refresh) => {
      const state = usePageState();
      // Closing the menu is no change of phones: an operation the menu started (an install
      // waiting in its dialog) keeps the phones it was opened on.
      watch(() => [devices.current, settings.smoothControl, state.rightClickDevice], refresh);
      watch(
        () => state.show_device_menu,
        (open) => open && refresh(),
      );
      pageBus.on('setControlDevice', () => queueMicrotask(refresh));
      pageBus.on('oneControlDevice', () => queueMicrotask(refresh));
    },
    openDialog: (type) => pageBus.emit('openQueueDialog', type),
  });
}
