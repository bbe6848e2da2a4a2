// Binds the stream parameters to the page's stores: the settings' sizes, quality and rate, the
// big-screen phone, arrivals, the document's visibility and the local dispatcher operations.
import { watch } from 'vue';
import { arrivalHooks } from '@/stores/arrival';
import type { useDevicesStore } from '@/stores/devices';
import type { useSettingsStore } from '@/stores/settings';
import type { usePageState } from '@/stores/pageState';
import {
  bigScreenLeft,
  bigScreenOpened,
  bindStream,
  documentVisibility,
  isExistSameOtherDevice,
  pauseFps,
  setFps,
  setQuality,
  setSize,
  syncFps,
  type StreamPhone,
} from './stream';

export function startStream(
  devices: ReturnType<typeof useDevicesStore>,
  settings: ReturnType<typeof useSettingsStore>,
  state: ReturnType<typeof usePageState>,
): void {
  bindStream({
    settings: () => ({
      screenSize: settings.screen.size,
      monitorSize: settings.monitor.size,
      monitorQuality: settings.monitor.quality,
      smailFps: settings.smailFps,
    }),
    current: () => devices.current,
    connected: () => Object.values(devices.devices).filter((p) => p.status === 'online'),
    controllable: (p) => !p.hide && !p.close && p.status === 'online',
    localView: () => state.tagType === 'local',
  });
  arrivalHooks.setStreamRate = (phone, rate) => {
    if (rate === 'low') pauseFps(phone as StreamPhone);
    else if (isExistSameOtherDevice(phone as StreamPhone)) syncFps(phone as StreamPhone);
  };
  watch(
    () => devices.current,
    (now, before) => {
      if (before && before.serial !== now?.serial) bigScreenLeft(before as StreamPhone);
      if (now && now.serial !== before?.serial) bigScreenOpened(now as StreamPhone);
    },
  );
  watch(() => settings.screen.size, (v) => setSize(v + 10, 'big'));
  watch(() => settings.monitor.size, (v) => setSize(v, 'small'));
  watch(() => [settings.screen.quality, settings.monitor.quality], () => setQuality());
  watch(() => settings.smailFps, () => setFps());
  document.addEventListener('visibilitychange', () => documentVisibility(document.visibilityState === 'hidden'));

  const group = ((window as unknown as Record<string, unknown>).GroupController ??= {}) as Record<string, unknown>;
  group.setSize = setSize;
  group.setQuality = setQuality;
  group.setFps = setFps;
}
