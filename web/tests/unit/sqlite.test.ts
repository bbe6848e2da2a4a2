// @vitest-environment node
// The page's table layer and its tables against the real program's SQL service, on real SQLite
// files in the installation's data folder. Each case works in a brand folder of its own.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { invoke } from '@/native/invoke';
import { Connection, SqliteDatabase, SqliteTable, type Fields, type Row } from '@/db/sqlite';
import { DeviceTable, LocalTagsTable } from '@/db/tables';
// @ts-expect-error: the shared program rig is plain JavaScript
import { brandCode } from '../../../tests/e2e/program.mjs';
import { haveProgram, useRealProgram } from './realProgram';

// The program keeps the page's databases in its brand's folder; each case has database files of
// its own there, named by `dbs`.
let caseNo = 0;
const dbs = { device: 'device', steps: 'steps' };
function freshDatabases(): void {
  ++caseNo;
  dbs.device = `device_${caseNo}`;
  dbs.steps = `steps_${caseNo}`;
  (globalThis as { window?: { brandCode?: string } }).window = { brandCode };
  SqliteDatabase.databasePool.clear();
}
class Device extends DeviceTable {
  override dbName = dbs.device;
}
class LocalTags extends LocalTagsTable {
  override dbName = dbs.device;
}

async function conn(name: string): Promise<Connection> {
  return new SqliteDatabase().open(name);
}

// A table with steps the test gives; `log` records which steps ran.
function stepTable(name: string, steps: [number, (db: Connection) => Promise<unknown>][], fields: Fields = { id: 'number' }) {
  class T extends SqliteTable {
    dbName = dbs.steps;
    tableName = name;
    fields = fields;
    constructor() {
      super();
      for (const [n, up] of steps) this.version(n, up);
    }
  }
  return new T();
}

async function versions(db: Connection): Promise<Record<string, number>> {
  const rows = await db.select<{ table_name: string; version: number }>('SELECT table_name, version FROM __schema_version');
  return Object.fromEntries(rows.map((r) => [r.table_name, r.version]));
}

describe.skipIf(!haveProgram)('page tables on the real SQL service', () => {
  useRealProgram();

  beforeEach(() => {
    freshDatabases();
  });

  it('a fresh profile gets device.db with both tables at their last versions', async () => {
    freshDatabases();
    const device = new Device();
    const tags = new LocalTags();
    await Promise.all([device.started, tags.started]);
    const data = await invoke('plugin:path|resolve_directory', { directory: 'Data' });
    expect(existsSync(path.join(data, brandCode, `${dbs.device}.db`))).toBe(true);
    const db = await conn(dbs.device);
    expect(await versions(db)).toEqual({ device: 4, localTags: 3 });
    expect(device.columns.map((c) => c.name)).toEqual([
      'onlySerial', 'serial', 'sort', 'name', 'mode', 'close', 'hide', 'remark', 'account', 'lastReportTime', 'userDelete',
      'intranetIp', 'horizontalScreenReset', 'p2p_token', 'share_end', 'share_type', 'share', 'p2p_local_disconnect', 'share_account',
    ]);
    expect(await device.get()).toEqual([]);
  });

  it('an old device table gains its columns with their defaults; a version table without table_name replays', async () => {
    const db = await conn(dbs.device);
    await db.execute(
      'CREATE TABLE device (onlySerial TEXT PRIMARY KEY NOT NULL, serial TEXT NOT NULL, sort INT NOT NULL, name TEXT NOT NULL, mode INT NULL, close BOOLEAN NULL DEFAULT 0, hide BOOLEAN NULL DEFAULT 0, remark TEXT NULL, account TEXT NULL, lastReportTime INT NULL, userDelete BOOLEAN NOT NULL DEFAULT 0)',
    );
    await db.execute("INSERT INTO device (onlySerial, serial, sort, name) VALUES ('A1', 'A1', 1, 'iPhone')");
    // An older page kept one version per database, without table names.
    await db.execute('CREATE TABLE __schema_version (version INTEGER NOT NULL)');
    await db.execute('INSERT INTO __schema_version (version) VALUES (1)');
    const device = new Device();
    await device.started;
    expect(await versions(db)).toEqual({ device: 4 });
    const [row] = (await device.get())!;
    expect(row).toMatchObject({ onlySerial: 'A1', horizontalScreenReset: 1, share: 0, p2p_local_disconnect: 0, close: false });
    const info = await db.select<{ name: string; type: string; dflt_value: unknown }>('PRAGMA table_info(device)');
    expect(info.find((c) => c.name === 'intranetIp')).toMatchObject({ type: 'TEXT' });
  });

  it('runs the steps above the recorded version, once per number, and a failed step again later', async () => {
    const ran: string[] = [];
    const step = (label: string, fail = () => false) => async (db: Connection) => {
      ran.push(label);
      if (fail()) throw new Error(`step ${label} broke`);
      await db.execute(`CREATE TABLE IF NOT EXISTS ${label.startsWith('u') ? 'u' : 't'} (id INT PRIMARY KEY NOT NULL)`);
    };
    const db = await conn(dbs.steps);
    // Stored version 2 of 4; two steps share number 3.
    await db.execute('CREATE TABLE t (id INT PRIMARY KEY NOT NULL)');
    await db.execute('CREATE TABLE __schema_version (table_name TEXT NULL, version INTEGER NOT NULL)');
    await db.execute("INSERT INTO __schema_version VALUES ('t', 2)");
    await stepTable('t', [[1, step('1')], [2, step('2')], [3, step('3a')], [3, step('3b')], [4, step('4')]]).started;
    expect(ran).toEqual(['3a', '4']);
    expect((await versions(db)).t).toBe(4);

    // A step that fails is logged, is not recorded, holds back the later ones and runs next time.
    ran.length = 0;
    let broken = true;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const make = () => stepTable('u', [[1, step('u1')], [2, step('u2', () => broken)], [3, step('u3')]]);
    await make().started;
    expect(ran).toEqual(['u1', 'u2']);
    expect((await versions(db)).u).toBe(1);
    expect(errors).toHaveBeenCalledWith('数据库升级失败', dbs.steps, 'u', 2, 'step u2 broke');
    broken = false;
    ran.length = 0;
    SqliteDatabase.databasePool.clear();
    await make().started;
    expect(ran).toEqual(['u2', 'u3']);
    expect((await versions(db)).u).toBe(3);
  });

  it('holds calls until the table is ready and answers each with its own result, in order', async () => {
    const table = stepTable('held', [[1, (db) => db.execute('CREATE TABLE held (id INT PRIMARY KEY NOT NULL, v TEXT NULL)')]], {
      id: 'number',
      v: 'string',
    });
    const order: string[] = [];
    const first = table.get().then((rows) => (order.push('get1'), rows));
    const put = table.insert([{ id: 1, v: 'x' }]).then(() => order.push('insert'));
    const second = table.get().then((rows) => (order.push('get2'), rows));
    expect(table.taskQueue.ready).toBe(false);
    expect(await first).toEqual([]);
    await put;
    expect(await second).toEqual([{ id: 1, v: 'x' }]);
    expect(order).toEqual(['get1', 'insert', 'get2']);
  });

  it('rejects calls of a table whose start-up failed instead of holding them', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const table = stepTable('broken', [[1, (db) => db.execute('CREATE TABLE broken (id INT PRIMARY KEY NOT NULL,)')]]);
    const held = table.get();
    await expect(held).rejects.toThrow(/not created/);
    await expect(table.insert([{ id: 1 }])).rejects.toThrow(/not created/);
  });

  it('round-trips every kind of value', async () => {
    const fields: Fields = { id: 'number', s: 'string', n: 'number', b: 'boolean', o: 'object', a: 'stringArray' };
    const table = stepTable(
      'kinds',
      [[1, (db) => db.execute('CREATE TABLE kinds (id INT PRIMARY KEY NOT NULL, s TEXT NULL, n INT NULL, b BOOLEAN NULL, o TEXT NULL, a TEXT NULL)')]],
      fields,
    );
    const big = 2 ** 53 - 1;
    await table.insert([
      { id: 1, s: null, n: null, b: null, o: null, a: null },
      { id: 2, s: 'text', n: big, b: true, o: { k: [1, 'two'] }, a: [] },
      { id: 3, s: '', n: 0, o: [1, 2], a: ['x', 'y'] },
    ]);
    const rows = (await table.get('ORDER BY id'))!;
    expect(rows[0]).toEqual({ id: 1, s: null, n: null, b: null, o: null, a: null });
    expect(rows[1]).toEqual({ id: 2, s: 'text', n: big, b: true, o: { k: [1, 'two'] }, a: '' });
    // A missing boolean is stored as 0.
    expect(rows[2]).toEqual({ id: 3, s: '', n: 0, b: false, o: [1, 2], a: ['x', 'y'] });
    expect(await table.get('WHERE a = ?', ['x,y'])).toHaveLength(1);
  });

  it('loses no device batch to a partial record, and a row missing NOT NULL values elsewhere logs and writes nothing', async () => {
    const device = new Device();
    device.newSort = () => 7;
    await device.insert([
      { onlySerial: 'FULL', serial: 'FULL', sort: 1, name: 'iPhone', userDelete: 0 },
      { onlySerial: 'PART', remark: 'from the Open API', model: 'iPhone 15' },
    ]);
    const rows = (await device.get('ORDER BY sort'))!;
    expect(rows.map((r) => [r.onlySerial, r.serial, r.name, r.sort, r.userDelete, r.remark])).toEqual([
      ['FULL', 'FULL', 'iPhone', 1, 0, null],
      ['PART', 'PART', 'iPhone 15', 7, 0, 'from the Open API'],
    ]);

    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const strict = stepTable('strict', [[1, (db) => db.execute('CREATE TABLE strict (id INT PRIMARY KEY NOT NULL, need TEXT NOT NULL)')]], {
      id: 'number',
      need: 'string',
    });
    await strict.insert([{ id: 1, need: 'ok' }, { id: 2 }]);
    expect(await strict.get()).toEqual([]);
    expect(errors.mock.calls[0][0]).toBe('数据库 insert 异常');
  });

  it('keeps a column this page does not know when it replaces a row', async () => {
    const tags = new LocalTags();
    await tags.started;
    const db = await conn(dbs.device);
    await db.execute("INSERT INTO localTags (name, type, ids, ip, share) VALUES ('A', 'local', 'p1', '10.0.0.0/24', '')");
    await tags.insert([{ name: 'A', type: 'local', ids: ['p1', 'p2'], share: '' }]);
    expect(await db.select('SELECT name, ids, ip FROM localTags')).toEqual([{ name: 'A', ids: 'p1,p2', ip: '10.0.0.0/24' }]);
    expect(await tags.get()).toEqual([{ name: 'A', type: 'local', ids: ['p1', 'p2'], ip: '10.0.0.0/24', share: '' }]);
    await tags.batchUpdatePrimaryKey([{ oldVal: 'A', newVal: 'B' }]);
    await tags.delete([]);
    expect((await tags.get())!.map((t) => t.name)).toEqual(['B']);
  });

  it('saves and reads back 2,000 phones in one call', async () => {
    const device = new Device();
    const rows: Row[] = Array.from({ length: 2000 }, (_, i) => ({
      onlySerial: `SN${String(i).padStart(5, '0')}`,
      serial: `SN${String(i).padStart(5, '0')}`,
      sort: i + 1,
      name: `iPhone ${i}`,
      mode: 0,
      close: i % 2 === 0,
      userDelete: 0,
      intranetIp: '',
      horizontalScreenReset: 0,
    }));
    const errors = vi.spyOn(console, 'error');
    await device.insert(rows);
    expect(errors).not.toHaveBeenCalled();
    const back = (await device.get('ORDER BY sort'))!;
    expect(back).toHaveLength(2000);
    expect(back[1999]).toMatchObject({ onlySerial: 'SN01999', sort: 2000, close: false, horizontalScreenReset: 0 });
    await device.update(rows.map((r) => ({ ...r, name: `renamed ${r.sort}` })));
    expect((await device.get('WHERE onlySerial = ?', ['SN01234']))![0].name).toBe('renamed 1235');
  }, 120000);
});
