// Binds the input side to the page: settings and delay ranges, the selection, the hovered and
// current phones, the screen views' touch layers, the page's keys and the window paths.
import { watch } from 'vue';
import { invoke } from '@/native/invoke';
import { useBrandStorage } from '@/composables/storage';
import type { useDevicesStore, PagePhone } from '@/stores/devices';
import type { useSettingsStore } from '@/stores/settings';
import type { usePageState } from '@/stores/pageState';
import { viewHooks } from '@/components/wall/viewHooks';
import { bigScreenHooks } from '@/components/wall/bigScreen';
import { openCellMenu } from '@/components/wall/cellMenu';
import { pageBus } from '@/utils/emitter';
import {
  ScreenController,
  bindInput,
  cancelStaggered,
  controlledPhone,
  deviceControlMap,
  focusChanged,
  getAllSelectDevices,
  home,
  onKey,
  oneControlDevice,
  registerController,
  setComposing,
  unregisterController,
  updateOneControl,
  type DelayKind,
  type InputPhone,
} from './input';

export function startInput(
  devices: ReturnType<typeof useDevicesStore>,
  settings: ReturnType<typeof useSettingsStore>,
  state: ReturnType<typeof usePageState>,
  delaySwitch: { value: Partial<Record<DelayKind, boolean>> },
): void {
  const delayTime = useBrandStorage<[number, number]>('delayTime', [200, 2000]);
  const offsetDistance = useBrandStorage<[number, number]>('offsetDistance', [2, 6]);
  let hovered: InputPhone | null = null;

  bindInput({
    settings: () => settings,
    delaySwitch: () => delaySwitch.value,
    delayTime: () => delayTime.value,
    offsetDistance: () => offsetDistance.value,
    current: () => devices.current,
    selectAll: () => devices.selectAll,
    hovered: () => hovered,
    altKey: () => state.screen.altKey,
    menuOpen: () => state.show_device_menu,
    renderImage: () => state.renderImage,
    setCanvasOperation: (on) => (state.isConvasOperation = on),
    emit: (name, payload) => pageBus.emit(name, payload),
    inputEnter: (serial) => invoke('input_enter', { serial }),
    openMenu: (phone, e) => openCellMenu(phone as PagePhone, e),
  });

  // The hovered phone: only while smooth control is on, and never an offline one.
  pageBus.on('setControlDevice', (phone: InputPhone | null) => {
    if (phone && (phone.status === 'offline' || !settings.smoothControl)) return;
    hovered = phone;
    window.storage.controlDevice = phone;
  });

  viewHooks.mounted = (phone, big, layer, control, rotate) => {
    const type = big ? 'big' : 'smail';
    const existing = deviceControlMap.get(`${phone.serial}-${type}`);
    if (existing && existing.options.layer === layer) {
      Object.assign(existing.options, { phone, control, rotate });
      return;
    }
    registerController({ phone, control, rotate, layer, type });
  };
  viewHooks.unmounted = (phone, big) => unregisterController(phone.serial, big ? 'big' : 'smail');
  bigScreenHooks.closed = (phone) => unregisterController(phone.serial, 'big');

  const body = document.body;
  const keyListener = (e: KeyboardEvent) => {
    updateOneControl(e);
    void onKey(e);
  };
  body.addEventListener('keydown', keyListener);
  body.addEventListener('keyup', keyListener);
  body.addEventListener('compositionstart', () => setComposing(true));
  body.addEventListener('compositionend', () => setComposing(false));
  window.addEventListener('focus', () => focusChanged());
  window.addEventListener('blur', () => {
    focusChanged();
    updateOneControl({ altKey: false, shiftKey: false, ctrlKey: false, metaKey: false });
  });
  pageBus.on('inputKeyborad', ({ event, isKeyCharacter }: { event: KeyboardEvent; isKeyCharacter?: boolean }) =>
    void onKey(event, Boolean(isKeyCharacter)),
  );
  watch(
    () => settings.delaySyncSwitch,
    (on) => {
      if (!on) cancelStaggered();
    },
  );

  const w = window as unknown as Record<string, unknown>;
  w.deviceControlMap = deviceControlMap;
  w.InputControl = ScreenController;
  w.TouchControl = ScreenController;
  window.tools.getAllSelectDevices = getAllSelectDevices;
  window.tools.controlDevice = controlledPhone;
  window.tools.oneControlDevice = oneControlDevice;
  const group = (w.GroupController ??= {}) as Record<string, unknown>;
  group.home = () => home();
}
