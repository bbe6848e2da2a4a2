// The settings store "config:<brandCode>": the user's settings of the wall and the control panel,
// kept whole in local storage (see ./persist.ts).
import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { storageBrandCode } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import { useDevicesStore } from './devices';

export interface StreamSetting {
  size: number;
  quality: number;
}

export interface PathQueue {
  paths: string[];
  show: boolean;
}

export function settingsDefaults() {
  return {
    delaySyncSwitch: false,
    delaySyncInterval: 0,
    autoScanNet: true,
    smailRightFn: 'menu' as 'menu' | 'back',
    codeOpacity: 1,
    smailFps: 10,
    screenLight: true,
    smallColNumFixed: false,
    smallColNum: 5 as number | string,
    layoutMethon: 'sort' as 'sort' | 'tag',
    smoothControl: false,
    showDeviceName: true,
    fixedScreen: false,
    randomDelay: false,
    showFollowNumber: true,
    bigCollapse: false,
    showAppList: true,
    placement: 'right' as 'right' | 'left',
    randomOffset: false,
    rotate: 0,
    screen: { size: 9, quality: 3 } as StreamSetting,
    monitor: { size: 10, quality: 3 } as StreamSetting,
    otgNumber: 0,
    apk: { paths: [], show: false } as PathQueue,
    transferFile: { paths: [], show: false } as PathQueue,
  };
}

export type Settings = ReturnType<typeof settingsDefaults>;

// The ranges of the stream settings.
export const streamLimits = {
  'screen.size': [1, 13],
  'screen.quality': [0, 3],
  'monitor.size': [0, 18],
  'monitor.quality': [0, 3],
} as const;

export function clamp(value: number, [low, high]: readonly [number, number]): number {
  if (!Number.isFinite(value)) return low;
  return Math.min(high, Math.max(low, value));
}

export const settingsStoreId = () => `config:${storageBrandCode()}`;

function defineSettingsStore(id: string) {
  return defineStore(
    id,
    () => {
      const d = settingsDefaults();
      const state = {
        delaySyncSwitch: ref(d.delaySyncSwitch),
        delaySyncInterval: ref(d.delaySyncInterval),
        autoScanNet: ref(d.autoScanNet),
        smailRightFn: ref(d.smailRightFn),
        codeOpacity: ref(d.codeOpacity),
        smailFps: ref(d.smailFps),
        screenLight: ref(d.screenLight),
        smallColNumFixed: ref(d.smallColNumFixed),
        smallColNum: ref<number | string>(d.smallColNum),
        layoutMethon: ref(d.layoutMethon),
        smoothControl: ref(d.smoothControl),
        showDeviceName: ref(d.showDeviceName),
        fixedScreen: ref(d.fixedScreen),
        randomDelay: ref(d.randomDelay),
        showFollowNumber: ref(d.showFollowNumber),
        bigCollapse: ref(d.bigCollapse),
        showAppList: ref(d.showAppList),
        placement: ref(d.placement),
        randomOffset: ref(d.randomOffset),
        rotate: ref(d.rotate),
        screen: ref(d.screen),
        monitor: ref(d.monitor),
        otgNumber: ref(d.otgNumber),
        apk: ref(d.apk),
        transferFile: ref(d.transferFile),
      };
      // Only the digits of a number of columns are kept.
      watch(
        state.smallColNum,
        (v) => {
          const digits = String(v).replace(/\D/g, '');
          const kept = digits === '' ? '' : Number(digits);
          if (kept !== v) state.smallColNum.value = kept;
        },
        { flush: 'sync' },
      );
      const isTagLayout = computed(() => state.layoutMethon.value === 'tag');
      const rotateAbs = computed(() => Math.abs(state.rotate.value));

      // Turns the wall a quarter while at least one phone is listed.
      function rotateScreen(): void {
        if (useDevicesStore().deviceMap.size === 0) return;
        state.rotate.value += 90;
        pageBus.emit('rotateDevice');
      }

      return { ...state, isTagLayout, rotateAbs, rotateScreen };
    },
    { persist: true },
  );
}

const definitions = new Map<string, ReturnType<typeof defineSettingsStore>>();

// The settings store of the brand code stored at start.
export function useSettingsStore() {
  const id = settingsStoreId();
  let use = definitions.get(id);
  if (!use) definitions.set(id, (use = defineSettingsStore(id)));
  return use();
}

export type SettingsStore = ReturnType<typeof useSettingsStore>;
