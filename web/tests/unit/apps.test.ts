// A phone's app list and the install queue: only the newest load touches the list, names-less
// apps are cached and skipped, the listed order, uninstall replies, pair statuses, the creeping
// bar and a run of 3 files on 2 phones.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppListLoader, orderApps, parseAppList, uninstallApp, withPins, type AppCache, type AppEntry, type CachedApp } from '@/operations/apps';
import { createInstallQueue, creepFrom, creepStep, installOnPhones, newRecord, pairStatus, phoneState } from '@/operations/installQueue';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import type { Phone } from '@/operations/runner';

function memoryCache(rows: CachedApp[] = []): AppCache & { rows: Map<string, CachedApp>; inserts: number } {
  const cache = {
    rows: new Map(rows.map((r) => [r.path, r])),
    inserts: 0,
    async select(apks: string[]) {
      return apks.map((a) => cache.rows.get(a)).filter((r): r is CachedApp => Boolean(r));
    },
    async insert(list: CachedApp[]) {
      cache.inserts++;
      for (const r of list) cache.rows.set(r.path, r);
    },
    async clear() {
      cache.rows.clear();
    },
  };
  return cache;
}

const apps = (serial: string) =>
  JSON.stringify([
    { bundle_id: `com.${serial}.mail`, app_name: `Mail ${serial}` },
    { bundle_id: 'com.x.nameless', app_name: '' },
  ]);

afterEach(() => setTransport(null));

describe('app list loading', () => {
  it('drops the replies of an earlier phone after a fast switch', async () => {
    let shown = 'A';
    const lists: AppEntry[][] = [];
    let releaseA!: (v: string) => void;
    const fake = fakeTransport({
      get_apk_list: ({ serial }) => (serial === 'A' ? new Promise((r) => (releaseA = r)) : apps(String(serial))),
      get_apk_info: () => 'icon.png',
    });
    const cache = memoryCache();
    const loader = new AppListLoader({ shownSerial: () => shown, setLoading: () => {}, setList: (l) => lists.push(l) }, cache, (c, a) => fake.call(c, a));
    const first = loader.load('A');
    shown = 'B';
    await loader.load('B');
    releaseA(apps('A'));
    await first;
    const last = lists.at(-1)!;
    expect(last.map((e) => e.label)).toEqual(['设置', 'Mail B']);
    expect(fake.callsOf('get_apk_info').map((a) => a.serial)).toEqual(['B', 'B']);
  });

  it('caches a nameless app as disabled and skips its icon lookup next time', async () => {
    const fake = fakeTransport({ get_apk_list: () => apps('A'), get_apk_info: () => '' });
    const cache = memoryCache();
    const view = { shownSerial: () => 'A', setLoading: vi.fn(), setList: vi.fn() };
    const loader = new AppListLoader(view, cache, (c, a) => fake.call(c, a));
    await loader.load('A');
    expect(cache.rows.get('com.x.nameless')?.label).toBe('');
    expect(view.setList.mock.calls.at(-1)![0].map((e: AppEntry) => e.label)).toEqual(['设置', 'Mail A']);
    fake.calls.length = 0;
    await loader.load('A');
    expect(fake.callsOf('get_apk_info')).toEqual([]);
    expect(view.setList.mock.calls.at(-1)![0].map((e: AppEntry) => e.label)).toEqual(['设置', 'Mail A']);
  });

  it.each([['not json'], ['{"a":1}'], [''], [null]])('reads %j as an empty list', (reply) => {
    expect(parseAppList(reply)).toEqual([]);
  });

  it('orders 设置 first, then names not starting with ASCII, then the rest; pins after 设置', () => {
    const list = parseAppList(JSON.stringify([
      { bundle_id: 'b', app_name: 'Zoom' },
      { bundle_id: 'c', app_name: '微信' },
      { bundle_id: 'd', app_name: '_tool' },
      { bundle_id: 'e', app_name: 'alpha' },
      { bundle_id: 'f', app_name: '@home' },
    ]));
    const ordered = orderApps(list);
    expect(ordered.map((e) => e.label)).toEqual(['设置', '@home', '微信', '_tool', 'alpha', 'Zoom']);
    expect(withPins(ordered, ['nothere', 'b']).map((e) => e.label)).toEqual(['设置', 'Zoom', '@home', '微信', '_tool', 'alpha']);
  });
});

describe('uninstall', () => {
  it('reports reply 0 per phone, asks only modes 0 to 4 and refreshes their lists', async () => {
    const fake = fakeTransport({ app_uninstall: ({ serial }) => (serial === 'P2' ? 0 : 1), 'plugin:event|emit': () => null });
    setTransport(fake);
    const phones: Phone[] = [
      { serial: 'P1', mode: 0 },
      { serial: 'P2', mode: 2 },
      { serial: 'P3', mode: 10 },
    ];
    const entry: AppEntry = { path: 'x', apk: 'x', bundle_id: 'x', label: 'X' };
    const failed: string[] = [];
    await uninstallApp(entry, (p) => failed.push(p.serial), phones);
    expect(failed).toEqual(['P2']);
    expect(fake.callsOf('app_uninstall').map((a) => a.serial)).toEqual(['P1', 'P2']);
    expect(fake.callsOf('plugin:event|emit').map((a) => (a.payload as { serial: string }).serial)).toEqual(['P1', 'P2']);
    expect(entry.unloading).toBe(false);
  });
});

describe('install queue', () => {
  it.each([
    ['OK', 1, '完成'],
    [undefined, 1, '完成'],
    ['adb error: No space left on device', 99, '手机空间不足'],
    ['adb error: closed', 99, '传输中断'],
    ['early eof', 99, '传输中断'],
    ['error', 99, '传输失败'],
    ['ApplicationVerificationFailed', -1, 'ApplicationVerificationFailed'],
  ])('reply %j gives type %i %s', (msg, type, text) => {
    expect(pairStatus(msg, 'f')).toEqual({ file: 'f', type, text });
  });

  it('creeps slower as it grows and stops at 0.95; a late view catches up a step per second', () => {
    let v = 0;
    for (let i = 0; i < 30; i++) v = creepStep(v);
    expect(v).toBeCloseTo(0.3);
    for (let i = 0; i < 10000; i++) v = creepStep(v);
    expect(v).toBeGreaterThanOrEqual(0.95);
    expect(v).toBeLessThan(0.9506);
    expect(creepFrom(10_999)).toBeCloseTo(0.1);
    expect(creepFrom(0)).toBe(0);
  });

  it('installs 3 files on 2 phones: 6 pairs, files in order per phone, both phones at once, failed pairs marked', async () => {
    const q = createInstallQueue();
    const phones: Phone[] = [
      { serial: 'A', onlySerial: 'A' },
      { serial: 'B', onlySerial: 'B' },
    ];
    const files = ['/d/1.ipa', '/d/2.ipa', '/d/3.ipa'];
    const record = newRecord('apk', files, phones, 1000);
    q.onlySetShowQueue(record);
    q.startQueue({ devices: phones });
    expect(record.total).toBe(6);
    expect(q.queue).toHaveLength(1);
    const order: string[] = [];
    const waits: [string, (v: string) => void][] = [];
    const run = installOnPhones(files, phones, (serial, path) => {
      const pair = `${serial}${path.at(3)}`;
      order.push(pair);
      return new Promise((r) => waits.push([pair, r]));
    }, (phone, file, msg) => q.settle(record, phone, file, msg));
    await Promise.resolve();
    expect(order).toEqual(['A1', 'B1']);
    expect(phoneState(record.installStatus.A)).toBe('running');
    while (waits.length) {
      const [pair, answer] = waits.shift()!;
      answer(pair === 'B2' ? 'early eof' : 'OK');
      await new Promise((r) => setTimeout(r, 0));
    }
    await run;
    expect(order).toEqual(['A1', 'B1', 'A2', 'B2', 'A3', 'B3']);
    expect(record).toMatchObject({ count: 6, status: 'done', installDone: true, showProgress: false });
    expect(phoneState(record.installStatus.A)).toBe('done');
    expect(phoneState(record.installStatus.B)).toBe('failed');
    expect(record.deviceFileDetail.B!['/d/2.ipa']).toEqual({ transferOk: false });
  });
});
