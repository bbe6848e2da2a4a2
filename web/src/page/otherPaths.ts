// The other products' paths that this page keeps: fixed product flags, the view kinds and what
// entering "virtual" does, the kinds of phone records, the cloud and virtual tag stores (always
// empty here: their lists come from services this product never asks) and the cloud phone list.
// Commands of these paths are not in this program's command table: calls fail with the shell's
// "Command … not found", which the tag stores pass on to their callers.
import { computed, reactive, shallowRef, watch } from 'vue';
import { brandKey } from '@/composables/storage';
import { i18nTranslate } from '@/i18n';
import { invokeAny } from '@/native/invoke';
import { useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { isCloudPhone, isVirtualPhone } from '@/stores/deviceKinds';
import { useSettingsStore } from '@/stores/settings';
import { useUserStore } from '@/stores/user';
import { pageBus } from '@/utils/emitter';
import { AutoJSTask, autojsTaskApi } from '@/automation/autojsTask';

declare global {
  interface Window {
    autojsTask: typeof autojsTaskApi;
    AutoJSTask: typeof AutoJSTask;
  }
}

// This build's product flags: constants, never settings.
export const productFlags = Object.freeze({
  isAndroid: false,
  isIphone: true,
  isVirtual: false,
  isPeripherals: false,
  virtualPlatforms: false,
});

export type Platform = 'android' | 'ios' | 'virtual' | 'peripherals';

// One branch per platform: only the iPhone branch runs here.
export function platformDispatch<T>(branches: Partial<Record<Platform, () => T>>): T | undefined {
  return branches.ios?.();
}

// The view-kind selector needs the Android flag, so it never shows in this product.
export function viewKindSelectorShown(brand: { isAbroad: boolean; isCloudClient: boolean }): boolean {
  return !brand.isAbroad && productFlags.isAndroid && !brand.isCloudClient;
}

// ---- the view kind's effects ----

export function followViewKind(): () => void {
  const state = usePageState();
  const settings = useSettingsStore();
  const devices = useDevicesStore();
  const oldLayoutKey = () => brandKey('setting_old_layoutMethon');
  let offlineBefore: boolean | undefined;

  const enter = () => {
    offlineBefore = Boolean(state.showOffline);
    state.showOffline = true;
    localStorage.setItem(oldLayoutKey(), String(settings.layoutMethon));
    settings.layoutMethon = 'sort';
  };
  const leave = () => {
    if (offlineBefore !== undefined) state.showOffline = offlineBefore;
    offlineBefore = undefined;
    const old = localStorage.getItem(oldLayoutKey());
    if (old === 'sort' || old === 'tag') settings.layoutMethon = old;
  };
  if (state.tagType === 'virtual') enter();
  const stopKind = watch(
    () => state.tagType,
    (kind, before) => {
      if (kind === before) return;
      if (before === 'virtual') leave();
      if (kind === 'virtual') enter();
      if (kind === 'virtual' || before === 'virtual') devices.setCurrent(null);
    },
  );
  // The layout to return to follows the user's choice while the kind is not "virtual".
  const stopLayout = watch(
    () => settings.layoutMethon,
    (layout) => {
      if (state.tagType !== 'virtual') localStorage.setItem(oldLayoutKey(), String(layout));
    },
  );
  return () => {
    stopKind();
    stopLayout();
  };
}

// ---- the cloud and virtual tag stores and the cloud phone list ----

export interface OtherTag {
  id?: number;
  name: string;
  ids: string[];
  type: 'cloud' | 'virtual';
  sort?: number;
  ident?: string;
}

const never = <T>() => new Promise<T>(() => {});

function otherTagStore(type: 'cloud' | 'virtual', allName: string, notName: string, belongs: (p: PagePhone) => boolean) {
  const db = useDeviceDBStore();
  const user = useUserStore();
  const userTag = shallowRef<OtherTag[]>([]);
  const accountPhones = computed(() =>
    db.deviceList.filter((p) => belongs(p) && (!p.account || p.account === user.user.email)).map((p) => p.onlySerial ?? p.serial),
  );
  const allTag = computed<OtherTag>(() => ({
    name: i18nTranslate(allName),
    ident: 'all',
    type,
    ids: [...new Set([...userTag.value.flatMap((t) => t.ids), ...accountPhones.value])],
  }));
  const notTag = computed<OtherTag>(() => {
    const tagged = new Set(userTag.value.flatMap((t) => t.ids));
    return { name: i18nTranslate(notName), ident: 'notTag', type, ids: allTag.value.ids.filter((id) => !tagged.has(id)) };
  });
  const call = (command: string, args: Record<string, unknown>) => invokeAny(command, { type, ...args });
  return {
    userTag,
    allTag,
    notTag,
    allTags: computed(() => [allTag.value, notTag.value, ...userTag.value]),
    addTag: (name: string, ids: string[] = []) => call('cloud_phone_tag_add', { name, ids }),
    removeTag: (id: unknown) => call('cloud_phone_tag_del', { id }),
    renameTag: (id: unknown, name: string) => call('cloud_phone_tag_edit', { id, name }),
    addDevice: (id: unknown, ids: string[]) => call('cloud_phone_tag_edit', { id, ids }),
    removeDevice: (id: unknown, ids: string[]) => call('cloud_phone_tag_edit', { id, ids, remove: true }),
    updateAllTagSort: (list: unknown[]) => call('cloud_phone_tag_sort', { list }),
  };
}

export function startOtherPaths(): () => void {
  const devices = useDevicesStore();
  const cloud = otherTagStore('cloud', '全部云真机', '未标签云真机', isCloudPhone);
  const virtual = otherTagStore('virtual', '全部云手机', '未标签云手机', isVirtualPhone);
  // Reactive like the page's other stores, so window paths read plain values.
  const tagCloudStore = reactive({ ...cloud, cloudTagFetchPromise: never<void>() });
  const tagVirtualStore = reactive({ ...virtual, virtualTagFetchPromise: never<void>(), setDevice: () => {} });
  const cloudLoading = shallowRef<Record<string, boolean>>({});
  const virtualLoading = shallowRef<Record<string, boolean>>({});
  const cloudDevice = { cloudPromise: never<void>(), deviceList: [] as PagePhone[], initDeviceList: () => {} };

  // A sign-out ends what the cloud side was doing for the account.
  const offLogout = pageBus.on('logout', () => {
    const db = useDeviceDBStore();
    for (const p of db.deviceList) if (isCloudPhone(p)) delete p.cloudExpired;
    cloudLoading.value = {};
    virtualLoading.value = {};
    const leaving = (devices.selectAllList as PagePhone[]).filter(isCloudPhone);
    if (leaving.length) devices.removeSelectDevice(leaving);
  });

  window.storage.tagCloudStore = tagCloudStore;
  window.storage.tagVirtualStore = tagVirtualStore;
  window.storage.cloudDevice = cloudDevice;
  window.storage.cloudLoading = cloudLoading;
  window.storage.virtualLoading = virtualLoading;
  window.autojsTask = autojsTaskApi;
  window.AutoJSTask = AutoJSTask;
  const stopKind = followViewKind();
  return () => {
    offLogout();
    stopKind();
  };
}
