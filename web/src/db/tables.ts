// The page's tables in its two databases: `device` (the phones it has shown, the user's tags) and
// `other` (quick replies, recorded actions, cached app and input-method lists, saved IP ranges).
// The device and tag tables and the two quick-reply tables exist from the main module's load;
// the others are made by the modules that use them (getters below).
import { addColumnIfMissing, brandCode, SqliteTable, type Connection, type Fields, type Row } from './sqlite';
import { keyvalGet, mapEntries, pickDeclared, readObjectStore } from './legacy';

function create(table: string, columns: string[]): (db: Connection) => Promise<unknown> {
  return (db) => db.execute(`CREATE TABLE IF NOT EXISTS ${table} (${columns.join(',\n')})`);
}

export const deviceFields: Fields = {
  onlySerial: 'string',
  serial: 'string',
  sort: 'number',
  name: 'string',
  mode: 'number',
  close: 'boolean',
  hide: 'boolean',
  remark: 'string',
  account: 'string',
  lastReportTime: 'number',
  userDelete: 'number',
  intranetIp: 'string',
  horizontalScreenReset: 'number',
  p2p_token: 'string',
  share_end: 'string',
  share_type: 'string',
  share: 'number',
  p2p_local_disconnect: 'number',
  share_account: 'string',
};

export class DeviceTable extends SqliteTable {
  dbName = 'device';
  tableName = 'device';
  fields = deviceFields;
  // The number a phone without one receives (the device store sets it).
  newSort: (row: Row) => number = () => 1;

  constructor() {
    super();
    this.version(
      1,
      create('device', [
        'onlySerial TEXT PRIMARY KEY NOT NULL',
        'serial TEXT NOT NULL',
        'sort INT NOT NULL',
        'name TEXT NOT NULL',
        'mode INT NULL',
        'close BOOLEAN NULL DEFAULT 0',
        'hide BOOLEAN NULL DEFAULT 0',
        'remark TEXT NULL',
        'account TEXT NULL',
        'lastReportTime INT NULL',
        'userDelete BOOLEAN NOT NULL DEFAULT 0',
      ]),
    )
      .version(2, (db) => addColumnIfMissing(db, 'device', 'intranetIp', 'TEXT NULL'))
      .version(3, (db) => addColumnIfMissing(db, 'device', 'horizontalScreenReset', 'INTEGER NULL DEFAULT 1'))
      .version(4, async (db) => {
        await addColumnIfMissing(db, 'device', 'p2p_token', 'TEXT NULL');
        await addColumnIfMissing(db, 'device', 'share_end', 'TEXT NULL');
        await addColumnIfMissing(db, 'device', 'share_type', 'TEXT NULL');
        await addColumnIfMissing(db, 'device', 'share', 'INTEGER NULL DEFAULT 0');
        await addColumnIfMissing(db, 'device', 'p2p_local_disconnect', 'INTEGER NULL DEFAULT 0');
        await addColumnIfMissing(db, 'device', 'share_account', 'TEXT NULL');
      });
  }

  // A partial record (made from a change alone) gets the values its NOT NULL columns need, so
  // that one such entry does not fail every batch it is written in.
  protected override completeRow(row: Row): Row {
    const missing = (v: unknown) => v === undefined || v === null || v === '';
    if (!missing(row.serial) && !missing(row.name) && !missing(row.sort) && row.userDelete !== undefined && row.userDelete !== null)
      return row;
    const out = { ...row };
    if (missing(out.serial)) out.serial = out.onlySerial;
    if (missing(out.name)) out.name = out.model || out.serial;
    if (missing(out.sort)) out.sort = this.newSort(out);
    if (out.userDelete === undefined || out.userDelete === null) out.userDelete = 0;
    return out;
  }

  override async oldDataMigrate(): Promise<Row[]> {
    const rows = new Map<string, Row>();
    for (const record of await readObjectStore('deviceDB', 'devices')) {
      const row = pickDeclared(record, this.fields);
      if (row && typeof row.onlySerial === 'string' && row.onlySerial) rows.set(row.onlySerial, row);
    }
    for (const [key, record] of mapEntries(await keyvalGet('deviceOtherInfo'))) {
      const row = pickDeclared(record, this.fields);
      if (!row) continue;
      if (typeof row.onlySerial !== 'string' || !row.onlySerial) row.onlySerial = key;
      if (!rows.has(row.onlySerial as string)) row.userDelete = 1;
      rows.set(row.onlySerial as string, row);
    }
    return [...rows.values()].filter((r) => !String(r.onlySerial).includes('.'));
  }
}

export const localTagFields: Fields = { name: 'string', type: 'string', ids: 'stringArray', share: 'string' };

export class LocalTagsTable extends SqliteTable {
  dbName = 'device';
  tableName = 'localTags';
  fields = localTagFields;

  constructor() {
    super();
    this.version(1, create('localTags', ['name TEXT PRIMARY KEY NOT NULL', 'type TEXT NOT NULL', 'ids TEXT NULL']))
      .version(2, (db) => addColumnIfMissing(db, 'localTags', 'ip', 'TEXT NULL'))
      .version(3, (db) => addColumnIfMissing(db, 'localTags', 'share', 'TEXT NULL'));
  }

  override async oldDataMigrate(): Promise<Row[]> {
    const list = await keyvalGet(`userTagsKey:${brandCode()}`);
    if (!Array.isArray(list)) return [];
    return list
      .map((tag) => pickDeclared(tag, this.fields))
      .filter((t): t is Row => t !== null && typeof t.name === 'string' && t.name !== '')
      .map((t) => ({ ...t, type: typeof t.type === 'string' && t.type ? t.type : 'local' }));
  }
}

export class QuickReplyGroupTable extends SqliteTable {
  dbName = 'other';
  tableName = 'quickReplyGroup';
  fields: Fields = { id: 'number', name: 'string' };
  constructor() {
    super();
    this.version(1, create('quickReplyGroup', ['id INT PRIMARY KEY NOT NULL', 'name TEXT NOT NULL']));
  }
}

export class QuickReplyTable extends SqliteTable {
  dbName = 'other';
  tableName = 'quickReply';
  fields: Fields = {
    id: 'number',
    color: 'number',
    code: 'number',
    keyword: 'string',
    content: 'string',
    shortcut: 'string',
    groupId: 'number',
  };
  constructor(private readonly groups: QuickReplyGroupTable) {
    super();
    this.version(
      1,
      create('quickReply', [
        'id INT PRIMARY KEY NOT NULL',
        'color INT NULL',
        'code INT NULL',
        'keyword TEXT NULL',
        'content TEXT NULL',
        'shortcut TEXT NULL',
        'groupId INT NULL',
      ]),
    );
  }
  override async oldDataMigrate(): Promise<Row[]> {
    await this.groups.started;
    const first = (await this.groups.get())?.[0];
    const list = await keyvalGet('quickReplyIDBKey');
    if (!first || !Array.isArray(list)) return [];
    const rows: Row[] = [];
    list.forEach((entry, at) => {
      const row = pickDeclared(entry, this.fields, ['groupName']);
      if (!row || row.id === undefined || row.id === null) return;
      if (!row.groupName) {
        row.groupId = first.id;
        row.code = at + 1;
      }
      delete row.groupName;
      rows.push(row);
    });
    return rows;
  }
}

export class ActionListTable extends SqliteTable {
  dbName = 'other';
  tableName = 'actionList';
  fields: Fields = {
    id: 'number',
    name: 'string',
    createTime: 'string',
    duration: 'number',
    durationSecond: 'number',
    logList: 'object',
    showSecond: 'string',
    type: 'string',
  };
  constructor() {
    super();
    this.version(
      1,
      create('actionList', [
        'id INT PRIMARY KEY NOT NULL',
        'name TEXT NOT NULL',
        'createTime TEXT NULL',
        'duration INT NULL',
        'durationSecond INT NULL',
        'logList TEXT NULL',
        'showSecond TEXT NULL',
        'type TEXT NULL',
      ]),
    );
  }
  override async oldDataMigrate(): Promise<Row[]> {
    const list = await keyvalGet(`actionList:${brandCode()}`);
    return Array.isArray(list) ? list.map((r) => pickDeclared(r, this.fields)).filter((r): r is Row => r !== null) : [];
  }
}

export class PhoneApkListTable extends SqliteTable {
  dbName = 'other';
  tableName = 'phoneApkList';
  fields: Fields = {
    path: 'string',
    apk: 'string',
    icon: 'string',
    label: 'string',
    launchActivity: 'string',
    packageName: 'string',
    versionName: 'string',
    pinyin: 'string',
  };
  constructor() {
    super();
    this.version(
      1,
      create('phoneApkList', [
        'path TEXT PRIMARY KEY NOT NULL',
        'apk TEXT NULL',
        'icon TEXT NULL',
        'label TEXT NULL',
        'launchActivity TEXT NULL',
        'packageName TEXT NULL',
        'versionName TEXT NULL',
        'pinyin TEXT NULL',
      ]),
    );
  }
  override async oldDataMigrate(): Promise<Row[]> {
    const list = await keyvalGet('phoneApkList');
    const items = Array.isArray(list) ? list : mapEntries(list).map(([, v]) => v);
    return items.map((r) => pickDeclared(r, this.fields)).filter((r): r is Row => r !== null && typeof r.path === 'string');
  }
}

export class InputImeTable extends SqliteTable {
  dbName = 'other';
  tableName = 'inputIME';
  fields: Fields = {
    ime: 'string',
    label: 'string',
    icon: 'string',
    launchActivity: 'string',
    packageName: 'string',
    versionName: 'string',
  };
  constructor() {
    super();
    this.version(
      1,
      create('inputIME', [
        'ime TEXT PRIMARY KEY NOT NULL',
        'label TEXT NULL',
        'icon TEXT NULL',
        'launchActivity INT NULL',
        'packageName INT NULL',
        'versionName INT NULL',
      ]),
    );
  }
  override async oldDataMigrate(): Promise<Row[]> {
    const list = await keyvalGet('InputMethodListKey');
    return Array.isArray(list)
      ? list.map((r) => pickDeclared(r, this.fields)).filter((r): r is Row => r !== null && typeof r.ime === 'string')
      : [];
  }
}

// Saved IP ranges of network phones; only the IP-device settings screen would make it, and this
// product has none.
export class Ipv4Table extends SqliteTable {
  dbName = 'other';
  tableName = 'ipv4';
  fields: Fields = { id: 'number', ipv4_1: 'object', ipv4_2: 'object', port: 'number', port2: 'number', time: 'number' };
  constructor() {
    super();
    this.version(
      1,
      create('ipv4', [
        'id INT PRIMARY KEY NOT NULL',
        'ipv4_1 TEXT NULL',
        'ipv4_2 TEXT NULL',
        'port INT NULL',
        'port2 INT NULL',
        'time INT NULL',
      ]),
    );
  }
  override async oldDataMigrate(): Promise<Row[]> {
    let stored: unknown;
    try {
      stored = JSON.parse(localStorage.getItem(`ipv4:${brandCode()}`) ?? 'null');
    } catch {
      return [];
    }
    const list = (stored as { store?: unknown } | null)?.store;
    return Array.isArray(list) ? list.map((r) => pickDeclared(r, this.fields)).filter((r): r is Row => r !== null) : [];
  }
}

let lazyTables: { actionList?: ActionListTable; phoneApkList?: PhoneApkListTable; inputIME?: InputImeTable } = {};
export const actionListTable = () => (lazyTables.actionList ??= new ActionListTable());
export const phoneApkListTable = () => (lazyTables.phoneApkList ??= new PhoneApkListTable());
export const inputImeTable = () => (lazyTables.inputIME ??= new InputImeTable());
export function forgetLazyTables(): void {
  lazyTables = {};
}
