// Editing the phone list: renumbering the drawn phones, the number input's limits, consecutive and
// shared numbers, names, and which phones "删除设备" removes.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { loadLanguageAsync } from '@/i18n';
import type { Row } from '@/db/sqlite';
import { bindDeviceWriter, useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { ui } from '@/page/ui';
import { resetBackups } from '@/page/deviceInfo';
import { applyName, applySort, lastSort, limitSort, removeOffline, renumberAll } from '@/operations/listEditing';

let saved: Row[];

beforeAll(async () => {
  await loadLanguageAsync('zh-CN');
});

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetBackups();
  setActivePinia(createPinia());
  saved = [];
  bindDeviceWriter({ insert: async (rows) => void saved.push(...rows), delete: async () => {} });
  setTransport(fakeTransport({ 'plugin:path|resolve_directory': () => '/opt/app', 'plugin:fs|mkdir': () => null, 'plugin:fs|write_text_file': () => null }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(ui.message, 'success').mockImplementation((() => {}) as never);
});
afterEach(() => {
  resetBackups();
  vi.useRealTimers();
});

// Connected phones (online unless said) that are also known and saved.
function phones(list: PagePhone[]) {
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  const rows = list.map((p) => ({ onlySerial: p.serial, ...p }));
  devices.initOtherInfo(rows.map((r) => ({ ...r })));
  db.init(rows.map((r) => ({ ...r })));
  devices.devices = Object.fromEntries(rows.filter((p) => p.status !== 'offline').map((p) => [p.serial, { status: 'online', ...p }]));
  return { devices, db, get: (serial: string) => devices.devices[serial] ?? db.deviceAll[serial] };
}

describe('numbers', () => {
  it('renumbering gives the drawn phones 1, 2, 3 in wall order; others keep theirs; nothing drawn does nothing', async () => {
    const { devices, get } = phones([
      { serial: 'A', sort: 2 },
      { serial: 'B', sort: 7 },
      { serial: 'C', sort: 9 },
      { serial: 'GONE', sort: 4, userDelete: 1, status: 'offline' },
      { serial: 'CLOUD', sort: 5, mode: 10 },
    ]);
    expect(renumberAll()).toBe(true);
    expect(['A', 'B', 'C', 'GONE', 'CLOUD'].map((s) => get(s)?.sort)).toEqual([1, 2, 3, 4, 5]);
    await vi.advanceTimersByTimeAsync(900);
    expect(saved.filter((r) => ['A', 'B', 'C'].includes(String(r.onlySerial))).map((r) => r.sort)).toEqual([1, 2, 3]);

    setActivePinia(createPinia());
    phones([]);
    expect(renumberAll()).toBe(false);
    void devices;
  });

  it.each([
    ['100000', 'same', 1, '99999'],
    ['100000', 'order', 5, '99995'],
    ['12a3', 'order', 1, '123'],
    ['abc', 'order', 1, ''],
    ['007', 'same', 3, '7'],
  ] as const)('typing %s (%s mode, %i phones) keeps %s', (typed, mode, n, kept) => {
    expect(limitSort(typed, mode, n)).toBe(kept);
  });

  it('consecutive numbers from 98 go big screen first; one number for all; the last-number field', async () => {
    const { devices, get } = phones([
      { serial: 'A', sort: 1 },
      { serial: 'B', sort: 2 },
      { serial: 'C', sort: 3 },
    ]);
    devices.setSelectDevice(['A', 'B', 'C']);
    devices.setCurrent(devices.devices.C!);
    expect(applySort(devices.selectAllList, '98', 'order')).toBe(true);
    expect(['C', 'A', 'B'].map((s) => get(s)!.sort)).toEqual([98, 99, 100]);
    expect(lastSort('98', 3)).toBe('100');
    expect(lastSort('', 3)).toBe('0');
    applySort(devices.selectAllList, '5', 'same');
    expect(['A', 'B', 'C'].map((s) => get(s)!.sort)).toEqual([5, 5, 5]);
    expect(applySort(devices.selectAllList, '', 'same')).toBe(false);
  });

  it('a rename gives every selected phone the same name; an empty name changes nothing', () => {
    const list = ['A', 'B', 'C', 'D', 'E'].map((serial) => ({ serial, name: serial }));
    const { devices, get } = phones(list);
    expect(applyName(devices.deviceList, '客服')).toBe(true);
    expect(list.map((p) => get(p.serial)!.name)).toEqual(Array(5).fill('客服'));
    expect(applyName(devices.deviceList, '')).toBe(false);
    expect(get('A')!.name).toBe('客服');
  });
});

describe('removing phones', () => {
  it('removes the selected offline phones and keeps their details for their return', async () => {
    const { devices, db } = phones([
      { serial: 'ON', sort: 1 },
      { serial: 'OFF1', sort: 2, name: '旧一', status: 'offline' },
      { serial: 'OFF2', sort: 3, status: 'offline' },
    ]);
    usePageState().showOffline = true;
    devices.setSelectDevice(['ON', 'OFF1', 'OFF2']);
    const gone = await removeOffline(db.deviceAll.OFF1);
    expect(gone.map((p) => p.serial).sort()).toEqual(['OFF1', 'OFF2']);
    expect(Object.keys(db.deviceAll).sort()).toEqual(['ON']);
    expect(saved.find((r) => r.onlySerial === 'OFF1')).toMatchObject({ userDelete: 1, name: '旧一', sort: 2 });
  });

  it('with no selected phone offline only the right-clicked offline phone goes, never an online one', async () => {
    const { devices, db } = phones([
      { serial: 'ON1', sort: 1 },
      { serial: 'ON2', sort: 2 },
      { serial: 'OFF', sort: 3, status: 'offline' },
    ]);
    usePageState().showOffline = true;
    devices.setSelectDevice(['ON1', 'ON2']);
    const clicked = db.serialToDevices(['OFF'])[0]!;
    expect((await removeOffline(clicked)).map((p) => p.serial)).toEqual(['OFF']);
    expect(Object.keys(db.deviceAll).sort()).toEqual(['ON1', 'ON2']);
    expect(await removeOffline(devices.devices.ON1)).toEqual([]);
    expect(Object.keys(db.deviceAll).sort()).toEqual(['ON1', 'ON2']);
  });
});
