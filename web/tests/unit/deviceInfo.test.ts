// Phone-information files: the round trip through a fresh profile, refused files (nothing lost),
// outside data kept to the saved fields, backup names, retention and the backup throttle.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import type { Row } from '@/db/sqlite';
import { encodeVt, decodeVt } from '@/automation/vt';
import { bindDeviceWriter, useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { bindTagWriter, useTagsStore } from '@/stores/tags';
import { ui } from '@/page/ui';
import { loadLanguageAsync } from '@/i18n';
import { readInChunks } from '@/workers/readText.worker';
import {
  IMPORT_LIMIT_KIB,
  backup,
  backupName,
  backupWritten,
  exportData,
  importText,
  pruneBackups,
  resetBackups,
  retentionVictims,
} from '@/page/deviceInfo';

let sim: FakeTransport;
let files: Map<string, string>;
let messages: { kind: string; text: string }[];
const saved: Row[][] = [];

async function settle(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

function freshProfile(rows: PagePhone[] = [], connected: PagePhone[] = []) {
  setActivePinia(createPinia());
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  devices.initOtherInfo(rows.map((r) => ({ ...r })));
  db.init(rows.map((r) => ({ ...r })));
  devices.devices = Object.fromEntries(connected.map((p) => [p.serial, { ...p, status: 'online' }]));
  return { devices, db, tags: useTagsStore() };
}

beforeAll(async () => {
  await loadLanguageAsync('zh-CN');
});

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem('brandCode', 'TEST');
  resetBackups();
  saved.length = 0;
  const writer = {
    insert: async (rows: Row[]) => void saved.push(rows),
    delete: async () => {},
    batchUpdatePrimaryKey: async () => {},
  };
  bindDeviceWriter(writer);
  bindTagWriter(writer);
  files = new Map();
  sim = fakeTransport({
    'plugin:path|resolve_directory': ({ directory }) => (directory === 'Resource' ? '/opt/app' : '/home/u/Downloads'),
    'plugin:fs|mkdir': () => null,
    'plugin:fs|exists': ({ path }) => files.has(String(path)),
    'plugin:fs|write_text_file': ({ path, data }) => void files.set(String(path), String(data)),
    'plugin:fs|read_dir': () => [...files.keys()].map((p) => ({ name: p.split('/').pop(), isDirectory: false, isFile: true, isSymlink: false })),
    'plugin:fs|remove': ({ path }) => void files.delete(String(path)),
  });
  setTransport(sim);
  messages = [];
  for (const kind of ['success', 'error'] as const)
    vi.spyOn(ui.message, kind).mockImplementation(((text: unknown) => void messages.push({ kind, text: typeof text === 'string' ? text : 'rendered' })) as never);
});
afterEach(() => {
  resetBackups();
  vi.useRealTimers();
});

const phoneA: PagePhone = { serial: 'AAA', onlySerial: 'AAA', sort: 7, name: '客服一', remark: '备注 A', mode: 0, userDelete: 0 };
const phoneB: PagePhone = { serial: 'BBB', onlySerial: 'BBB', sort: 9, name: 'B', remark: '', mode: 0 };

describe('export and import', () => {
  it('carries names, numbers, notes and tags into a fresh profile, merging same-named tags', async () => {
    const first = freshProfile([phoneA, phoneB]);
    first.tags.addTag('销售', ['AAA', 'BBB'], false);
    first.tags.addTag('空', [], false);
    await exportData();
    await settle();
    const [path, text] = [...files.entries()].find(([p]) => p.endsWith('.vt'))!;
    expect(path).toBe('/home/u/Downloads/手机信息.vt');
    expect(text).toMatch(/^([0-9a-f]{32})+$/);
    expect(messages).toEqual([{ kind: 'success', text: 'rendered' }]);
    const content = JSON.parse(await decodeVt(text));
    expect(Object.keys(content)).toEqual(['info', 'groups']);
    expect(content.groups.map((g: { name: string; ids: string[] }) => [g.name, g.ids])).toEqual([
      ['销售', ['AAA', 'BBB']],
      ['空', []],
    ]);

    // Another PC: phone A is plugged in under another number, B was never seen; a local tag "销售"
    // already holds a phone C.
    const second = freshProfile([{ serial: 'CCC', onlySerial: 'CCC', sort: 1 }], [{ serial: 'AAA', onlySerial: 'AAA', sort: 3 }]);
    second.tags.addTag('销售', ['CCC'], false);
    messages = [];
    expect(await importText(text)).toBe(true);
    expect(messages).toEqual([{ kind: 'success', text: '导入成功' }]);
    const live = second.devices.devices.AAA!;
    expect([live.sort, live.name, live.remark]).toEqual([7, '客服一', '备注 A']);
    const info = second.devices.getOtherInfo();
    expect(info.BBB).toMatchObject({ onlySerial: 'BBB', sort: 9, name: 'B' });
    expect(second.tags.userTags.map((g) => [g.name, g.ids])).toEqual([
      ['销售', ['CCC', 'AAA', 'BBB']],
      ['空', []],
    ]);
    // The saved information is written (B included) and the tags are saved 800 ms later.
    await vi.advanceTimersByTimeAsync(900);
    await settle();
    const rows = saved.flat();
    expect(rows.some((r) => r.onlySerial === 'BBB' && r.name === 'B')).toBe(true);
    expect(rows.some((r) => r.name === '销售' && JSON.stringify(r.ids) === JSON.stringify(['CCC', 'AAA', 'BBB']))).toBe(true);
  });

  it.each([
    ['not a .vt text', async () => 'hello'],
    ['a list instead of an object', async () => encodeVt('[1,2]')],
    ['text that is no JSON', async () => encodeVt('{"info":')],
    ['a file of another cipher pair', async () => encodeVt('{"info":{}}', { key: 'abcdefghijklmnop', iv: 'abcdefghijklmno' })],
  ])('refuses %s with the format error and changes nothing', async (_name, make) => {
    const { devices, tags } = freshProfile([phoneA]);
    tags.addTag('保留', ['AAA'], false);
    expect(await importText(await make())).toBe(false);
    expect(messages).toEqual([{ kind: 'error', text: '文件内容格式错误' }]);
    expect(devices.getOtherInfo().AAA).toMatchObject({ name: '客服一', sort: 7 });
    expect(tags.userTags.map((g) => g.name)).toEqual(['保留']);
  });

  it('keeps outside records to the saved fields with their types, and skips prototype keys', async () => {
    const { devices } = freshProfile();
    const hostile = `{"info":{"__proto__":{"name":"x","polluted":true},"constructor":{"name":"y"},"undefined":{"name":"z"},
      "NEW":{"serial":"NEW","name":"新","sort":"12","remark":5,"close":1,"script":"<b>","__proto__":{"polluted":true}},
      "10.0.0.5:5555":{"name":"network phone nobody has"}},"groups":[{"name":"t","ids":["NEW",{"x":1},"__proto__"]}]}`;
    expect(await importText(await encodeVt(hostile))).toBe(true);
    const info = devices.getOtherInfo();
    expect(Object.keys(info)).toEqual(['NEW']);
    expect({ ...info.NEW }).toEqual({ serial: 'NEW', name: '新', sort: 12, remark: '5', close: true, onlySerial: 'NEW' });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(useTagsStore().userTags[0]!.ids).toEqual(['NEW']);
  });

  it('reads a file of exactly 5,120 KB and refuses one byte more', async () => {
    const limit = IMPORT_LIMIT_KIB * 1024;
    expect((await readInChunks(new Blob(['a'.repeat(limit)]), IMPORT_LIMIT_KIB)).code).toBe(0);
    expect((await readInChunks(new Blob(['a'.repeat(limit + 1)]), IMPORT_LIMIT_KIB)).code).toBe(1);
  });

  it('a 100th user tag ends the import with the format error; what came before stays', async () => {
    const { tags } = freshProfile();
    for (let i = 0; i < 98; i++) tags.addTag(`t${i}`, [], false);
    const groups = [{ name: 'ok', ids: [] }, { name: 'one too many', ids: [] }, { name: 'never', ids: [] }];
    expect(await importText(await encodeVt(JSON.stringify({ info: {}, groups })))).toBe(false);
    expect(messages.at(-1)).toEqual({ kind: 'error', text: '文件内容格式错误' });
    expect(tags.userTags.map((g) => g.name).slice(-1)).toEqual(['ok']);
  });
});

describe('backups', () => {
  it.each([
    [7, 59, 4, '2024-05-31_4-8.vt'],
    [8, 0, 4, '2024-05-31_8-12.vt'],
    [13, 5, 6, '2024-05-31_12-18.vt'],
    [0, 0, 4, '2024-05-31_0-4.vt'],
    [23, 59, 4, '2024-05-31_20-24.vt'],
  ])('at %i:%i with slots of %i hours the file is %s', (h, m, n, name) => {
    expect(backupName(new Date(2024, 4, 31, h, m), n)).toBe(name);
  });

  it('reads the slot length from the brand key, 4 when it is unusable', () => {
    const at = new Date(2024, 4, 31, 13, 0);
    for (const [stored, name] of [
      ['6', '2024-05-31_12-18.vt'],
      ['0', '2024-05-31_12-16.vt'],
      ['abc', '2024-05-31_12-16.vt'],
    ]) {
      localStorage.setItem('autoBackupInterval:TEST', stored!);
      expect(backupName(at)).toBe(name);
    }
  });

  it('keeps the 100 newest of 120, and with fewer only the last 30 days; other files are left alone', () => {
    const now = new Date(2024, 5, 30, 12);
    const day = (n: number) => {
      const d = new Date(2024, 5, 30 - n);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    };
    const many = Array.from({ length: 120 }, (_, i) => `${day(i)}_8-12.vt`);
    expect(new Set(retentionVictims([...many, 'notes.txt', '手机信息.vt'], now))).toEqual(new Set(many.slice(100)));
    const few = Array.from({ length: 50 }, (_, i) => `${day(i)}_0-4.vt`);
    // A day plus 30 days must lie before now: the file of 30 days back (ending at midnight today) goes.
    expect(retentionVictims([...few, 'notes.txt'], now)).toEqual(few.slice(30));
  });

  it('prunes the folder at start and ignores what it cannot remove', async () => {
    files.set('/opt/app/backupData/2020-01-01_0-4.vt', 'x');
    files.set('/opt/app/backupData/keep.txt', 'x');
    sim.on('plugin:fs|remove', () => {
      throw 'busy';
    });
    expect(await pruneBackups(new Date(2024, 0, 1))).toEqual(['2020-01-01_0-4.vt']);
  });

  it('writes at once, merges ten requests in a second into one more write 10 s later', async () => {
    freshProfile([phoneA]);
    vi.setSystemTime(new Date(2024, 4, 31, 9, 0));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (let i = 0; i < 10; i++) {
      backup();
      await vi.advanceTimersByTimeAsync(100);
    }
    await backupWritten();
    expect(sim.callsOf('plugin:fs|write_text_file').map((c) => c.path)).toEqual(['/opt/app/backupData/2024-05-31_8-12.vt']);
    await vi.advanceTimersByTimeAsync(10_000);
    await backupWritten();
    expect(sim.callsOf('plugin:fs|write_text_file')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sim.callsOf('plugin:fs|write_text_file')).toHaveLength(2);
    const content = JSON.parse(await decodeVt(files.get('/opt/app/backupData/2024-05-31_8-12.vt')!));
    expect(content.info.AAA.name).toBe('客服一');
  });

  it('a failed write is a console warning and the next request writes again', async () => {
    freshProfile();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    sim.on('plugin:fs|write_text_file', () => {
      throw 'disk full';
    });
    backup();
    await backupWritten();
    expect(warn).toHaveBeenCalledWith('backup', 'disk full');
    sim.on('plugin:fs|write_text_file', ({ path, data }) => void files.set(String(path), String(data)));
    await vi.advanceTimersByTimeAsync(10_000);
    backup();
    await backupWritten();
    expect([...files.keys()].some((p) => p.startsWith('/opt/app/backupData/'))).toBe(true);
  });
});
