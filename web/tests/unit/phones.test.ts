// The phone stores: numbering, arrival and departure, saving and the tags store, with a fake
// transport for the probes, a recording writer in place of the tables, and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import type { Row } from '@/db/sqlite';
import { bindDeviceWriter, useDeviceDBStore, useDevicesStore, useOfflineStore, type PagePhone } from '@/stores/devices';
import { getNewDeviceSort, onAnnouncement, resetArrival } from '@/stores/arrival';
import { bindTagWriter, useTagsStore } from '@/stores/tags';
import { usePageState } from '@/stores/pageState';

let sim: FakeTransport;
let saved: Row[][];
let deleted: unknown[][];
const table = () => {
  const rows = new Map<string, Row>();
  for (const batch of saved) for (const row of batch) rows.set(String(row.onlySerial ?? row.name), { ...rows.get(String(row.onlySerial ?? row.name)), ...row });
  return rows;
};

// Lets the queued writes land.
async function settle(): Promise<void> {
  for (let i = 0; i < 2000; i++) await Promise.resolve();
}

const frame = (serial: string, extra: Partial<Record<string, unknown>> = {}) => ({
  serial,
  serial_num: '',
  model: 'iPhone 15',
  width: 590,
  height: 1280,
  loading: 0,
  ...extra,
});

function start(rows: PagePhone[] = []) {
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  devices.initOtherInfo(rows.map((r) => ({ ...r })));
  db.init(rows.map((r) => ({ ...r })));
  return { devices, db };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setActivePinia(createPinia());
  resetArrival();
  // Each test's writer records into its own lists (writes are queued and land a little later).
  const mySaved: Row[][] = (saved = []);
  const myDeleted: unknown[][] = (deleted = []);
  const writer = {
    insert: async (rows: Row[]) => void mySaved.push(rows.map((r) => ({ ...r }))),
    delete: async (keys: unknown[]) => void myDeleted.push(keys),
    batchUpdatePrimaryKey: async (pairs: { oldVal: unknown; newVal: unknown }[]) =>
      void mySaved.push(pairs.map((p) => ({ renamed: p.oldVal, name: p.newVal }))),
  };
  bindDeviceWriter(writer);
  bindTagWriter(writer);
  sim = fakeTransport({
    get_serial_ip: () => '',
    get_device_mode: () => 0,
    get_size: ({ serial }) => (serial === 'EMPTY' ? '' : '1170x2532'),
    device_is_accessible: () => false,
  });
  setTransport(sim);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('numbering', () => {
  it.each([
    [[], 1],
    [[1, 2, 4], 3],
    [[2, 3], 1],
    [[1, 2, 3], 4],
    [[1, 1, 0, 2], 3],
  ])('with %j taken a new phone gets %i', (taken, expected) => {
    start(taken.map((sort, i) => ({ serial: `S${i}`, onlySerial: `S${i}`, sort, userDelete: i === 0 ? 1 : 0 })));
    expect(getNewDeviceSort({ serial: 'NEW', mode: 0 })).toBe(expected);
  });
});

describe('phone arrival and departure', () => {
  it('two new phones arrive as 1 and 2, named by model, probed and saved', async () => {
    const { devices } = start();
    void onAnnouncement(frame('AAA'));
    void onAnnouncement(frame('EMPTY', { model: 'iPhone 12' }));
    await vi.advanceTimersByTimeAsync(3500);
    const a = devices.devices.AAA;
    const e = devices.devices.EMPTY;
    expect([a.sort, a.name, a.status, a.mode, a.intranetIp, a.sourceWidth, a.sourceHeight]).toEqual([1, 'iPhone 15', 'online', 0, '', 1170, 2532]);
    // An empty size reply gives the announcement's own size; the refused share probe changes nothing.
    expect([e.sort, e.name, e.sourceWidth, e.sourceHeight, e.p2p_token]).toEqual([2, 'iPhone 12', 590, 1280, undefined]);
    const rows = table();
    expect(rows.get('AAA')).toMatchObject({ serial: 'AAA', sort: 1, name: 'iPhone 15', mode: 0, intranetIp: '', userDelete: 0, horizontalScreenReset: 0 });
    expect(rows.get('EMPTY')).toMatchObject({ sort: 2, name: 'iPhone 12' });
    expect(sim.callsOf('get_size')).toEqual([{ serial: 'AAA' }, { serial: 'EMPTY' }]);
  });

  it('a known phone returns with its saved name, number, note and flags', async () => {
    const { devices } = start([{ serial: 'K', onlySerial: 'K', sort: 7, name: 'Mine', remark: 'desk', hide: true, close: false, userDelete: 1 }]);
    await onAnnouncement(frame('K'));
    expect(devices.devices.K).toMatchObject({ sort: 7, name: 'Mine', remark: 'desk', hide: true, userDelete: 0 });
  });

  it('a zero-size announcement sets loading or removes; a new one within 1 s is ignored', async () => {
    const { devices } = start();
    await onAnnouncement(frame('P'));
    await onAnnouncement(frame('P', { width: 0, height: 0, loading: 1 }));
    expect(devices.loading.P).toBe(true);
    expect(devices.devices.P).toBeDefined();
    await onAnnouncement(frame('P', { width: 0, height: 0, loading: 0 }));
    expect(devices.devices.P).toBeUndefined();
    expect(devices.loading.P).toBeUndefined();
    await vi.advanceTimersByTimeAsync(500);
    await onAnnouncement(frame('P'));
    expect(devices.devices.P).toBeUndefined();
    await vi.advanceTimersByTimeAsync(600);
    await onAnnouncement(frame('P'));
    expect(devices.devices.P).toMatchObject({ sort: 1, status: 'online' });
  });

  it('the frame filter drops a smaller picture within 300 ms of a taller one', async () => {
    const { devices } = start();
    await onAnnouncement(frame('F', { height: 1280 }));
    await vi.advanceTimersByTimeAsync(100);
    await onAnnouncement(frame('F', { height: 640 }));
    expect(devices.devices.F.height).toBe(1280);
    await vi.advanceTimersByTimeAsync(200);
    await onAnnouncement(frame('F', { height: 640 }));
    expect(devices.devices.F.height).toBe(640);
    usePageState().filterDeviceFrameDebounce = false;
    await onAnnouncement(frame('F', { height: 320 }));
    expect(devices.devices.F.height).toBe(320);
  });

  it('changes to a phone that is not connected are refused and save nothing', async () => {
    const { devices } = start();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    devices.changeDeviceInfoAndSave(['GONE'], { name: 'A' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(warn).toHaveBeenCalledWith('修改失败，未发现本设备', 'GONE', { name: 'A' });
    expect(saved).toEqual([]);
  });

  it('an offline phone removed from the list stays saved with userDelete 1 and returns with its number', async () => {
    const { devices, db } = start([
      { serial: 'O', onlySerial: 'O', sort: 4, name: 'Old', userDelete: 0, mode: 0 },
      { serial: 'X', onlySerial: 'X', sort: 1, name: 'Other', userDelete: 0, mode: 0 },
    ]);
    const offline = useOfflineStore();
    const tags = useTagsStore();
    await tags.init([]);
    expect(offline.devices.map((p) => p.onlySerial)).toEqual(['X', 'O']);
    await offline.remove(['O']);
    await settle();
    expect(table().get('O')).toMatchObject({ userDelete: 1, sort: 4, name: 'Old' });
    expect(deleted).toEqual([]);
    expect(db.deviceAll.O).toBeUndefined();
    expect(tags.allTag.ids).toEqual(['X']);
    await onAnnouncement(frame('O'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(devices.devices.O).toMatchObject({ sort: 4, name: 'Old', userDelete: 0 });
    expect(table().get('O')).toMatchObject({ userDelete: 0, sort: 4 });
  });
});

describe('tags', () => {
  async function withTags(names: string[]) {
    start([
      { serial: 'P1', onlySerial: 'P1', sort: 1, name: 'a', userDelete: 0, mode: 0 },
      { serial: 'P2', onlySerial: 'P2', sort: 2, name: 'b', userDelete: 0, mode: 0 },
      { serial: 'P3', onlySerial: 'P3', sort: 3, name: 'c', userDelete: 1, mode: 0 },
    ]);
    const tags = useTagsStore();
    await tags.init(names.map((name) => ({ name, type: 'local', ids: null, share: '' })));
    return tags;
  }

  it('adds, refuses duplicates and the 100th tag, renames in place and removes', async () => {
    const tags = await withTags(['A', 'B']);
    tags.addTag('C', ['P1']);
    expect(() => tags.addTag('A')).toThrow('已存在');
    expect(() => tags.renameTag('B', 'A')).toThrow('已存在');
    tags.renameTag('A', 'Z');
    expect(tags.userTags.map((t) => t.name)).toEqual(['Z', 'B', 'C']);
    tags.removeTag('全部手机');
    tags.removeTag('B');
    expect(tags.userTags.map((t) => t.name)).toEqual(['Z', 'C']);
    for (let i = 0; i < 97; i++) tags.addTag(`t${i}`);
    expect(() => tags.addTag('one more')).toThrow('标签最多99个');
    await settle();
    expect(saved.flat()).toContainEqual({ renamed: 'A', name: 'Z' });
    expect(deleted).toEqual([['B']]);
  });

  it('keeps the fixed groups right: tagged and removed phones are not untagged', async () => {
    const tags = await withTags(['A']);
    expect(tags.allTag.ids).toEqual(['P1', 'P2']);
    expect(tags.notTag.ids).toEqual(['P1', 'P2']);
    tags.addDevice('A', ['P1', 'P1', 'P3']);
    expect(tags.findKeyGroup('A')!.ids).toEqual(['P1', 'P3']);
    expect(tags.notTag.ids).toEqual(['P2']);
    tags.removeDevice('A', ['P1']);
    expect(tags.notTag.ids).toEqual(['P1', 'P2']);
  });

  it('writing one tag moves it to the end of the stored order; after a reload a move stores the whole order', async () => {
    const tags = await withTags(['A', 'B', 'C']);
    saved.push([{ name: 'A' }, { name: 'B' }, { name: 'C' }]);
    // The stored order as REPLACE leaves it: a written row goes after all others.
    const stored = () => {
      const names: string[] = [];
      for (const batch of saved)
        for (const row of batch) {
          const at = names.indexOf(String(row.name));
          if (at >= 0) names.splice(at, 1);
          names.push(String(row.name));
        }
      return names;
    };
    tags.addDevice('A', ['P1']);
    await settle();
    expect(stored()).toEqual(['B', 'C', 'A']);
    await tags.init(stored().map((name) => ({ name, type: 'local', ids: '', share: '' })));
    expect(tags.userTags.map((t) => t.name)).toEqual(['B', 'C', 'A']);
    tags.moveTag(2, 0);
    await settle();
    expect(stored()).toEqual(['A', 'B', 'C']);
  });
});
