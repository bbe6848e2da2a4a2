// The page's model of the phones: the connected ones (`devicesStore`), every phone the page has
// ever shown with the user's name, number, note and flags (`deviceDBStore`, saved in the table
// `device`), the known phones that are not connected (`offlineStore`), the selection, and the
// lists the views draw. Records in the maps are plain objects: views follow the maps, which are
// replaced (`updateDevices`) so that they recompute once per change, not per field.
import { defineStore } from 'pinia';
import { computed, markRaw, shallowRef } from 'vue';
import { deferred, inOrder } from '@/utils/async';
import { deviceBus, pageBus } from '@/utils/emitter';
import { usePageState } from './pageState';
import type { Row } from '@/db/sqlite';
import { inViewKind, isCloudPhone, isVirtualPhone } from './deviceKinds';

export interface PagePhone {
  serial: string;
  onlySerial?: string;
  sort?: number;
  name?: string;
  status?: 'online' | 'offline';
  userDelete?: number;
  close?: boolean;
  hide?: boolean;
  mode?: number;
  [field: string]: unknown;
}

export type PhoneRef = string | PagePhone;

// The fields a save writes into a row of the table `device`.
export const persistedFields = [
  'serial',
  'onlySerial',
  'close',
  'name',
  'sort',
  'hide',
  'mode',
  'remark',
  'account',
  'lastReportTime',
  'userDelete',
  'intranetIp',
  'horizontalScreenReset',
  'p2p_token',
  'share_end',
  'share_type',
  'share',
  'p2p_local_disconnect',
  'share_account',
] as const;

// Where saved phones are written (the table `device`; tests give their own).
export interface DeviceWriter {
  insert(rows: Row[]): Promise<void>;
  delete(keys: unknown[]): Promise<void>;
}
let writer: DeviceWriter | null = null;
// Saves and deletions land in the order they were made (the table layer lets calls interleave).
export function bindDeviceWriter(target: DeviceWriter | null): void {
  writer = target && inOrder(target, ['insert', 'delete']);
}
function write(rows: Row[]): void {
  if (rows.length) writer?.insert(rows).catch((error: unknown) => console.error('device save', error));
}

function pick(record: Record<string, unknown>, names: readonly string[]): PagePhone {
  const out: Record<string, unknown> = {};
  for (const name of names) if (Object.hasOwn(record, name)) out[name] = record[name];
  return out as PagePhone;
}

export function savedKey(phone: PagePhone): string | undefined {
  if (phone.onlySerial) return phone.onlySerial;
  if (typeof phone.serial === 'string' && !phone.serial.includes('.')) return phone.serial;
  return undefined;
}

const bySort = (a: PagePhone, b: PagePhone) => (Number(a.sort) || 0) - (Number(b.sort) || 0);

// Cloud and virtual phones belong to the other product paths.
export function isCloudOrVirtual(phone: PagePhone): boolean {
  return isCloudPhone(phone) || isVirtualPhone(phone);
}

// The distinct records found for the keys, without gaps, in number order.
function lookUp(
  keys: string | PhoneRef[],
  find: (key: string) => PagePhone | undefined,
  mapping?: (found: PagePhone | undefined, key: string) => PagePhone | undefined,
): PagePhone | undefined | PagePhone[] {
  const one = (key: string) => {
    const found = find(key);
    return mapping ? mapping(found, key) : found;
  };
  if (!Array.isArray(keys)) return one(keys);
  const seen = new Set<PagePhone>();
  for (const key of keys) {
    const text = typeof key === 'string' ? key : (key?.onlySerial ?? key?.serial);
    if (typeof text !== 'string') continue;
    const found = one(text);
    if (found) seen.add(found);
  }
  return [...seen].sort(bySort);
}

export const useDevicesStore = defineStore('devicesStore', () => {
  const state = usePageState();
  const devices = shallowRef<Record<string, PagePhone>>({});
  const loading = shallowRef<Record<string, boolean>>({});
  const current = shallowRef<PagePhone | null>(null);
  const selectDevices = shallowRef<Record<string, PagePhone>>({});
  const onlyViewData = shallowRef<PagePhone[]>([]);
  // onlySerial → saved information of every known phone; the source of every full save.
  let otherInfo: Record<string, PagePhone> = markRaw({});
  const otherInfoReady = deferred<void>();

  const deviceList = computed(() => Object.values(devices.value).sort(bySort));
  const deviceSerialMap = computed(() => {
    const map: Record<string, PagePhone> = {};
    for (const phone of deviceList.value) if (phone.onlySerial) map[phone.onlySerial] = phone;
    return map;
  });
  const selectAllList = computed(() => {
    const list = Object.values(selectDevices.value);
    const cur = current.value;
    if (!cur) return list;
    return [cur, ...list.filter((p) => p.onlySerial !== cur.onlySerial)];
  });
  const selectAll = computed(() =>
    selectAllList.value.filter((p) => p.status === 'online' && !p.hide && !p.close && !(Number(p.share) === 1)),
  );
  const selectDeviceIds = computed(() => selectAll.value.map((p) => p.serial));
  const selectDeviceAllIds = computed(() => selectAllList.value.map((p) => p.onlySerial ?? p.serial));
  const selectDeviceIpMap = computed(() => Object.fromEntries(Object.values(selectDevices.value).map((p) => [p.serial, p])));
  const onlyView = computed(() => {
    if (!state.onlyView.switch) return [];
    return onlyViewData.value.length ? onlyViewData.value : Object.values(selectDevices.value);
  });

  // What the start and home screens read.
  const deviceMap = computed(() => new Map(Object.entries(devices.value)));
  const preparing = computed(() => Object.keys(loading.value).length);
  const selectedCount = computed(() => Object.keys(selectDevices.value).length);

  function updateDevices(): void {
    devices.value = { ...devices.value };
  }

  function setLoading(serial: string, on: boolean): void {
    const next = { ...loading.value };
    if (on) next[serial] = true;
    else delete next[serial];
    loading.value = next;
  }

  function getOtherInfo(): Record<string, PagePhone> {
    return otherInfo;
  }

  function initOtherInfo(rows: PagePhone[]): void {
    const next: Record<string, PagePhone> = markRaw({});
    for (const row of rows) if (row.onlySerial) next[row.onlySerial] = row;
    otherInfo = next;
    for (const phone of Object.values(devices.value)) {
      const saved = phone.onlySerial ? next[phone.onlySerial] : undefined;
      if (saved) Object.assign(phone, saved);
    }
    otherInfoReady.resolve();
  }

  function changeDeviceInfo(phone: PhoneRef, changes: Record<string, unknown>): void {
    const record = typeof phone === 'string' ? devices.value[phone] : phone;
    if (!record) {
      console.warn('修改失败，未发现本设备', phone, changes);
      return;
    }
    Object.assign(record, changes);
    const key = savedKey(record);
    if (!key) {
      console.warn('修改失败，设备没有 onlySerial', record, changes);
      return;
    }
    if (key.includes('.')) {
      console.warn('修改失败，设备是 ip 设备', record, changes);
      return;
    }
    if (otherInfo[key]) Object.assign(otherInfo[key], changes);
    else otherInfo[key] = { ...(changes as PagePhone), onlySerial: key };
    useDeviceDBStore().put(record);
  }

  let saveTimer: ReturnType<typeof setTimeout> | undefined;
  function savedOtherInfo(): void {
    if (saveTimer !== undefined) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = undefined;
      const db = useDeviceDBStore();
      const copies: Row[] = [];
      for (const [key, entry] of Object.entries(otherInfo)) {
        const copy = pick(structuredClone({ ...entry }) as Record<string, unknown>, persistedFields);
        if (!copy.onlySerial) copy.onlySerial = key;
        otherInfo[key] = copy;
        const connected = deviceSerialMap.value[key] ?? devices.value[key];
        if (connected) {
          Object.assign(connected, copy);
          db.put(connected);
        }
        copies.push(copy);
      }
      write(copies);
    }, 800);
  }

  function changeDeviceInfoAndSave(phones: PhoneRef[] | PhoneRef, changes: Record<string, unknown>): void {
    for (const phone of Array.isArray(phones) ? phones : [phones]) changeDeviceInfo(phone, changes);
    updateDevices();
    savedOtherInfo();
  }

  function serialToDevices(
    keys: string | PhoneRef[],
    mapping?: (found: PagePhone | undefined, key: string) => PagePhone | undefined,
  ): PagePhone | undefined | PagePhone[] {
    return lookUp(keys, (key) => devices.value[key] ?? deviceSerialMap.value[key], mapping);
  }

  function removeDevice(serial: string): void {
    pageBus.emit('removeDevice', serial);
    deviceBus.emit('removeDevice', serial);
    const phone = devices.value[serial];
    const next = { ...devices.value };
    delete next[serial];
    devices.value = next;
    const key = phone?.onlySerial ?? serial;
    if (selectDevices.value[key]) {
      const sel = { ...selectDevices.value };
      delete sel[key];
      selectDevices.value = sel;
    }
    if (current.value && current.value.serial === serial) current.value = null;
  }

  function setSelectDevice(list: PhoneRef[], clear = false): void {
    const next = clear ? {} : { ...selectDevices.value };
    const db = useDeviceDBStore();
    for (const phone of db.serialToDevices(list)) {
      const key = phone.onlySerial ?? phone.serial;
      next[key] = phone;
    }
    selectDevices.value = next;
    pageBus.emit('updateSelectDevice');
  }

  function removeSelectDevice(list: PhoneRef[]): void {
    const next = { ...selectDevices.value };
    for (const item of list) delete next[typeof item === 'string' ? item : (item.onlySerial ?? item.serial)];
    selectDevices.value = next;
  }

  function clearSelect(): void {
    selectDevices.value = {};
  }

  function setOnlyViewData(list: PagePhone[]): void {
    if (state.onlyView.switch) onlyViewData.value = [...list];
  }

  // The big screen's phone; what showing it does is the big screen's business.
  function setCurrent(phone: PagePhone | null): void {
    current.value = phone;
  }

  function renderFilter(phone: PagePhone): boolean {
    if (Number(phone.userDelete) === 1 || phone.close) return false;
    if (state.showMode !== -1 && Number(phone.mode) !== state.showMode) return false;
    if (!inViewKind(phone, state.tagType)) return false;
    return true;
  }

  const renderList = computed(() => {
    const db = useDeviceDBStore();
    if (state.onlyView.switch) {
      let list = [...onlyView.value];
      const cur = current.value;
      if (cur && !list.some((p) => p.onlySerial === cur.onlySerial)) list.push(cur);
      if (cur) list = list.sort(bySort);
      return list.filter(renderFilter);
    }
    const keys: string[] = [];
    const tags = viewTagSource.value();
    if (tags.length) for (const tag of tags) keys.push(...tag.ids);
    else keys.push(...Object.keys(db.deviceAll));
    return db.serialToDevices([...new Set(keys)]).filter(renderFilter);
  });

  return {
    devices,
    loading,
    current,
    selectDevices,
    onlyViewData,
    deviceList,
    deviceSerialMap,
    selectAllList,
    selectAll,
    selectDeviceIds,
    selectDeviceAllIds,
    selectDeviceIpMap,
    onlyView,
    deviceMap,
    preparing,
    selectedCount,
    otherInfoReady: otherInfoReady.promise,
    get otherInfo() {
      return otherInfo;
    },
    getOtherInfo,
    initOtherInfo,
    updateDevices,
    setLoading,
    changeDeviceInfo,
    changeDeviceInfoAndSave,
    savedOtherInfo,
    serialToDevices,
    removeDevice,
    setSelectDevice,
    removeSelectDevice,
    clearSelect,
    setOnlyViewData,
    setCurrent,
    renderFilter,
    renderList,
  };
});

// The view tags' members, given by the tags store (which needs this store first).
const viewTagSource = shallowRef<() => { ids: string[] }[]>(() => []);
export function setViewTagSource(source: () => { ids: string[] }[]): void {
  viewTagSource.value = source;
}

export const useDeviceDBStore = defineStore('deviceDBStore', () => {
  const state = usePageState();
  const deviceAll = shallowRef<Record<string, PagePhone>>({});
  const dbReady = deferred<void>();
  let dbSettled = false;
  const deviceList = computed(() => Object.values(deviceAll.value).sort(bySort));
  const deviceIpMap = computed(() => Object.fromEntries(deviceList.value.map((p) => [p.serial, p])));

  function init(rows: PagePhone[]): void {
    const next: Record<string, PagePhone> = {};
    for (const row of rows) if (row.onlySerial) next[row.onlySerial] = { ...row };
    deviceAll.value = next;
    if (!dbSettled) {
      dbSettled = true;
      dbReady.resolve();
    }
  }

  let batch = new Map<string, PagePhone>();
  let batchTimer: ReturnType<typeof setInterval> | undefined;
  function flushBatch(): void {
    if (!batch.size) return;
    const rows = [...batch.values()].map((r) => pick(r, persistedFields) as Row);
    batch = new Map();
    write(rows);
  }

  function put(record: PagePhone): void {
    const key = savedKey(record);
    if (!key || key.includes('.')) return;
    const saved = pick(record, [...persistedFields, 'connectTime', 'cloudStopTime', 'product']);
    saved.onlySerial = key;
    const old = deviceAll.value[key];
    if (old) Object.assign(old, record);
    deviceAll.value = { ...deviceAll.value, [key]: saved };
    batch.set(key, saved);
    batchTimer ??= setInterval(flushBatch, 3000);
  }

  function keyOf(item: PhoneRef): string | undefined {
    const text = typeof item === 'string' ? item : (item.onlySerial ?? item.serial);
    if (typeof text !== 'string') return undefined;
    if (text.includes('.')) return deviceIpMap.value[text]?.onlySerial ?? text;
    return text;
  }

  async function remove(list: PhoneRef[]): Promise<void> {
    const keys = list.map(keyOf).filter((k): k is string => Boolean(k));
    if (!keys.length) return;
    for (const key of keys) batch.delete(key);
    const next = { ...deviceAll.value };
    for (const key of keys) delete next[key];
    deviceAll.value = next;
    await writer?.delete(keys);
  }

  // Drops phones from the known list in memory only; their rows stay.
  function forget(keys: string[]): void {
    const next = { ...deviceAll.value };
    for (const key of keys) delete next[key];
    deviceAll.value = next;
  }

  function serialToDevices(keys: PhoneRef[]): PagePhone[] {
    const connected = useDevicesStore();
    const found = connected.serialToDevices(keys, (phone, key) => {
      if (phone) return phone;
      const saved = deviceAll.value[key] ?? deviceIpMap.value[key];
      if (saved) saved.status = 'offline';
      return saved;
    }) as PagePhone[];
    return state.showOffline ? found : found.filter((p) => p.status !== 'offline');
  }

  return {
    deviceAll,
    deviceList,
    deviceIpMap,
    deviceDBPromise: dbReady.promise,
    init,
    put,
    flushBatch,
    remove,
    forget,
    serialToDevices,
  };
});

// Transient flags per phone (onlySerial → flags); never saved.
export const temps: Record<string, Record<string, unknown>> = {};

export const useOfflineStore = defineStore('offlineStore', () => {
  const connected = useDevicesStore();
  const db = useDeviceDBStore();
  const devices = computed(() => {
    const online = new Set(connected.deviceList.map((p) => p.onlySerial));
    return db.deviceList.filter((p) => !online.has(p.onlySerial));
  });
  const select = computed(() => Object.values(connected.selectDevices).filter((p) => p.status === 'offline'));

  async function remove(list: PhoneRef[], deleteInformation = false): Promise<void> {
    if (!list.length) return;
    const keys = list
      .map((item) => (typeof item === 'string' ? (db.deviceIpMap[item]?.onlySerial ?? item) : (item.onlySerial ?? item.serial)))
      .filter((k): k is string => typeof k === 'string');
    deviceBus.emit('removeOfflineDevices', keys);
    for (const key of keys) delete temps[key];
    const info = connected.getOtherInfo();
    if (!deleteInformation) {
      const rows: Row[] = [];
      for (const key of keys) {
        const saved = db.deviceAll[key];
        if (saved) saved.userDelete = 1;
        if (info[key]) info[key].userDelete = 1;
        const live = connected.deviceSerialMap[key];
        if (live) live.userDelete = 1;
        const source = saved ?? info[key];
        if (source) rows.push(pick({ ...source, userDelete: 1 }, persistedFields) as Row);
      }
      write(rows);
      db.forget(keys);
      connected.updateDevices();
      return;
    }
    for (const key of keys) delete info[key];
    connected.savedOtherInfo();
    pageBus.emit('removeCloudTagMembers', keys);
    await db.remove(keys);
  }

  return { devices, select, remove };
});
