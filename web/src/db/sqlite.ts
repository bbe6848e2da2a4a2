// The page's SQLite tables, through the shell's SQL service (plugin:sql|load/execute/select).
//
//   class Device extends SqliteTable { dbName = 'device'; tableName = 'device'; fields = {...};
//     constructor() { super(); this.version(1, (db) => db.execute('CREATE TABLE …')); } }
//   const rows = await new Device().get('WHERE sort > ?', [3]);
//
// One connection per database file (‹Data›/‹brandCode›/‹name›.db) for the page's lifetime. Each
// table records in __schema_version how far it has been upgraded; its steps run in order at start,
// and a step's number is recorded only once the step has succeeded: a failed step is logged, the
// table's later steps wait, and the step runs again at the next start (every step is repeatable).
// Calls made before the table is ready wait in a queue and run in arrival order; when the start-up
// fails they are rejected with its error instead of waiting for good.
import { errorText, invoke } from '@/native/invoke';

export type FieldKind = 'string' | 'number' | 'boolean' | 'object' | 'stringArray';
export type Row = Record<string, unknown>;
export type Fields = Record<string, FieldKind>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

// A connection as the SQL service hands it out: the database's connection text.
export class Connection {
  constructor(readonly db: string) {}
  async execute(query: string, values: unknown[] = []): Promise<ExecuteResult> {
    return (await invoke('plugin:sql|execute', { db: this.db, query, values })) as ExecuteResult;
  }
  async select<T = Row>(query: string, values: unknown[] = []): Promise<T[]> {
    const rows = await invoke('plugin:sql|select', { db: this.db, query, values });
    return (Array.isArray(rows) ? rows : []) as T[];
  }
}

// SQLite binds at most this many values in one statement; multi-row statements are split below it.
export const MAX_BOUND_VALUES = 32766;

export interface ColumnInfo {
  cid: number;
  name: string;
  type: string;
  notnull: number;
  dflt_value: unknown;
  pk: number;
}

export type Step = (db: Connection) => Promise<unknown>;
export interface Migration {
  dbName: string;
  version: number;
  up: Step;
}

// The page's brand code: the folder of its databases.
export function brandCode(): string {
  return globalThis.window?.brandCode ?? globalThis.localStorage?.getItem('brandCode') ?? 'null';
}

// Quotes an identifier of the program (table and column names are constants, never user input).
function ident(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

export class SqliteDatabase {
  static databasePool = new Map<string, Promise<Connection>>();
  db: Connection | null = null;

  get raw(): Connection | null {
    return this.db;
  }

  async open(name: string): Promise<Connection> {
    let pending = SqliteDatabase.databasePool.get(name);
    if (!pending) {
      pending = SqliteDatabase.loadSqliteDB(name);
      SqliteDatabase.databasePool.set(name, pending);
      // A load that failed is not kept: the next table of that database tries again.
      pending.catch(() => {
        if (SqliteDatabase.databasePool.get(name) === pending) SqliteDatabase.databasePool.delete(name);
      });
    }
    this.db = await pending;
    return this.db;
  }

  static async loadSqliteDB(name: string): Promise<Connection> {
    const data = await invoke('plugin:path|resolve_directory', { directory: 'Data' });
    const folder = (await invoke('plugin:path|join', { paths: [data, brandCode()] })) as string;
    let exists = false;
    try {
      exists = Boolean(await invoke('plugin:fs|exists', { path: folder }));
    } catch (error) {
      console.error('检测路径失败', errorText(error));
    }
    if (!exists) await invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true } });
    const file = (await invoke('plugin:path|join', { paths: [folder, `${name}.db`] })) as string;
    const db = await invoke('plugin:sql|load', { db: `sqlite:${file}` });
    return new Connection(typeof db === 'string' ? db : `sqlite:${file}`);
  }

  private get conn(): Connection {
    if (!this.db) throw new Error('database not open');
    return this.db;
  }

  async ensureVersionTable(): Promise<void> {
    await this.conn.execute('CREATE TABLE IF NOT EXISTS __schema_version (table_name TEXT NULL, version INTEGER NOT NULL)');
    const columns = await this.conn.select<ColumnInfo>('PRAGMA table_info(__schema_version)');
    if (!columns.some((c) => c.name === 'table_name')) {
      await addColumnIfMissing(this.conn, '__schema_version', 'table_name', 'TEXT NULL');
    }
    await this.conn.execute("DELETE FROM __schema_version WHERE table_name IS NULL OR table_name = ''");
  }

  async getVersion(table: string): Promise<number> {
    const rows = await this.conn.select<{ version: number }>(
      'SELECT version FROM __schema_version WHERE table_name = ? ORDER BY rowid DESC LIMIT 1',
      [table],
    );
    return rows.length ? Number(rows[0].version) || 0 : 0;
  }

  async setVersion(table: string, version: number): Promise<void> {
    await this.conn.execute('DELETE FROM __schema_version WHERE table_name = ?', [table]);
    await this.conn.execute('INSERT INTO __schema_version (table_name, version) VALUES (?, ?)', [table, version]);
  }

  // Runs the steps above the table's recorded version, in order. A step that fails is logged and
  // ends the run without being recorded, so it and the steps after it run at the next start.
  async migrate(dbName: string, table: string, steps: Migration[], existed: boolean): Promise<void> {
    if (steps.length === 0) return;
    await this.ensureVersionTable();
    let current = existed ? await this.getVersion(table) : 0;
    if (steps[steps.length - 1].version <= current) return;
    for (const step of steps) {
      if (step.version <= current) continue;
      try {
        await step.up(this.conn);
      } catch (error) {
        console.error('数据库升级失败', dbName, table, step.version, errorText(error));
        return;
      }
      await this.setVersion(table, step.version);
      current = step.version;
    }
  }
}

// Adds a column unless the table has it already; a concurrent add of the same column is no fault.
export async function addColumnIfMissing(db: Connection, table: string, column: string, definition: string): Promise<void> {
  const columns = await db.select<ColumnInfo>(`PRAGMA table_info(${ident(table)})`);
  if (columns.some((c) => c.name === column)) return;
  try {
    await db.execute(`ALTER TABLE ${ident(table)} ADD COLUMN ${ident(column)} ${definition}`);
  } catch (error) {
    const text = errorText(error);
    if (text.includes('duplicate column name') && text.includes(column)) return;
    throw error;
  }
}

type Task = { run: () => Promise<unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void };

export class TableTaskQueue {
  ready = false;
  private failed: { error: unknown } | null = null;
  private tasks: Task[] = [];

  add<T>(run: () => Promise<T>): Promise<T> {
    if (this.failed) return Promise.reject(this.failed.error);
    if (this.ready) return run();
    return new Promise<T>((resolve, reject) => {
      this.tasks.push({ run, resolve: resolve as (v: unknown) => void, reject });
    });
  }

  async flush(): Promise<void> {
    this.ready = true;
    while (this.tasks.length) {
      const task = this.tasks.shift()!;
      try {
        task.resolve(await task.run());
      } catch (error) {
        task.reject(error);
      }
    }
  }

  // The table never became ready: every held call and every later one fails with the error.
  fail(error: unknown): void {
    this.failed = { error };
    for (const task of this.tasks.splice(0)) task.reject(error);
  }
}

function isPlainObject(value: unknown): value is object {
  return value !== null && typeof value === 'object';
}

export abstract class SqliteTable {
  abstract dbName: string;
  abstract tableName: string;
  abstract fields: Fields;
  oldDataMigrate?(): Promise<Row[] | undefined | null | void>;

  db: Connection | null = null;
  dbIns: SqliteDatabase | null = null;
  columns: ColumnInfo[] = [];
  taskQueue = new TableTaskQueue();
  migrations: Migration[] = [];
  // Settles when the table is ready (or its start-up failed).
  readonly started: Promise<void>;

  constructor() {
    // Starts once the subclass's constructor has set its members.
    this.started = Promise.resolve().then(() => this.initDatabase());
  }

  get mainKey(): string | undefined {
    return this.columns[0]?.name;
  }

  version(version: number, up: Step): this {
    this.migrations.push({ dbName: this.dbName, version, up });
    return this;
  }

  getMigrations(): Migration[] {
    // Array.prototype.sort is stable: equal numbers keep their order of registration.
    return [...this.migrations].sort((a, b) => a.version - b.version);
  }

  bind(db: Connection): void {
    this.db = db;
  }

  private get conn(): Connection {
    if (!this.db) throw new Error(`table ${this.tableName} has no connection`);
    return this.db;
  }

  private async initDatabase(): Promise<void> {
    try {
      this.dbIns = new SqliteDatabase();
      this.db = await this.dbIns.open(this.dbName);
      const found = await this.conn.select(
        "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
        [this.tableName],
      );
      const existed = found.length > 0;
      await this.dbIns.migrate(this.dbName, this.tableName, this.getMigrations(), existed);
      this.columns = await this.conn.select<ColumnInfo>(`PRAGMA table_info(${ident(this.tableName)})`);
      if (this.columns.length === 0) throw new Error(`table ${this.tableName} was not created`);
      if (!existed && this.oldDataMigrate) {
        let rows: Row[] | undefined | null | void;
        try {
          rows = await this.oldDataMigrate();
        } catch (error) {
          console.error('数据迁移失败', this.dbName, this.tableName, errorText(error));
        }
        if (rows && rows.length) await this.writeRows(rows);
      }
    } catch (error) {
      console.error('数据库初始化失败', this.dbName, this.tableName, errorText(error));
      this.taskQueue.fail(error);
      return;
    }
    await this.taskQueue.flush();
  }

  // --- value conversion ---

  valueFormat(column: string, value: unknown): unknown {
    const kind = this.fields[column];
    if (typeof value === 'string') return value;
    if (value === null) return 'null';
    if (isPlainObject(value)) {
      if (kind === 'stringArray') return Array.isArray(value) ? value.join(',') : Object.values(value).join(',');
      return JSON.stringify(value);
    }
    if (typeof value === 'boolean' || kind === 'boolean') return value ? 1 : 0;
    if (typeof value === 'number') return value;
    return null;
  }

  convertData(rows: Row[]): Row[] {
    for (const row of rows) {
      for (const [field, kind] of Object.entries(this.fields)) {
        if (!Object.hasOwn(row, field)) continue;
        const value = row[field];
        if (value === 'null') {
          row[field] = null;
          continue;
        }
        if (kind === 'object') {
          if (typeof value === 'string') {
            try {
              row[field] = JSON.parse(value);
            } catch {
              // text that is no JSON stays the text
            }
          }
        } else if (kind === 'boolean') {
          row[field] = Boolean(value) && value !== '0';
        } else if (kind === 'stringArray') {
          if (value === null || value === undefined || value === '') continue;
          const text = String(value);
          let parsed: unknown;
          let isJson = false;
          try {
            parsed = JSON.parse(text);
            isJson = true;
          } catch {
            isJson = false;
          }
          row[field] = (isJson ? String(parsed) : text).split(',');
        }
      }
    }
    return rows;
  }

  // --- statements ---

  private rowList(rows: Row[] | Record<string, Row>): Row[] {
    return Array.isArray(rows) ? rows : Object.values(rows ?? {});
  }

  // Splits rows into chunks whose statements bind at most MAX_BOUND_VALUES values.
  private static chunks<T>(rows: T[], perRow: number): T[][] {
    const size = Math.max(1, Math.floor(MAX_BOUND_VALUES / Math.max(1, perRow)));
    const out: T[][] = [];
    for (let at = 0; at < rows.length; at += size) out.push(rows.slice(at, at + size));
    return out;
  }

  // One "(?, ?, …)" group per row. Plain "?" takes the values in order, which is the numbering
  // $(i·c + j + 1) of row i and column j; numbered names ("$N") would make SQLite look every name
  // up in a list when it prepares the statement, which takes seconds for a batch of a few
  // thousand rows.
  private static groups(rowCount: number, columnCount: number): string {
    const group = `(${Array.from({ length: columnCount }, () => '?').join(', ')})`;
    return Array.from({ length: rowCount }, () => group).join(',');
  }

  get(clause = '', params: unknown[] = []): Promise<Row[] | undefined> {
    return this.taskQueue.add(async () => {
      try {
        const rows = await this.conn.select(`SELECT * FROM ${ident(this.tableName)} ${clause}`, params);
        return this.convertData(rows);
      } catch (error) {
        console.error('数据库 get 异常', this.dbName, this.tableName, errorText(error));
        return undefined;
      }
    });
  }

  insert(rows: Row[] | Record<string, Row>): Promise<void> {
    return this.taskQueue.add(() => this.writeRows(this.rowList(rows)));
  }

  // Rows completed before they are written (a subclass fills NOT NULL columns a partial row lacks).
  protected completeRow(row: Row): Row {
    return row;
  }

  private async writeRows(list: Row[]): Promise<void> {
    if (!list.length) return;
    const key = this.mainKey!;
    const names = this.columns.map((c) => c.name);
    const undeclared = names.filter((n) => !Object.hasOwn(this.fields, n));
    for (const chunk of SqliteTable.chunks(list.map((r) => this.completeRow(r)), names.length)) {
      try {
        const kept = new Map<unknown, Row>();
        const keys = chunk.map((r) => r[key]).filter((k) => k !== null && k !== undefined);
        if (undeclared.length && keys.length) {
          const placeholders = keys.map(() => '?').join(',');
          const stored = await this.conn.select(
            `SELECT ${[key, ...undeclared].map(ident).join(',')} FROM ${ident(this.tableName)} WHERE ${ident(key)} IN (${placeholders})`,
            keys,
          );
          for (const row of stored) kept.set(row[key], row);
        }
        const values: unknown[] = [];
        for (const row of chunk) {
          const old = kept.get(row[key]);
          for (const name of names) {
            if (old && undeclared.includes(name)) values.push(old[name]);
            else values.push(this.valueFormat(name, row[name]));
          }
        }
        await this.conn.execute(
          `REPLACE INTO ${ident(this.tableName)} (${names.map(ident).join(',')}) VALUES ${SqliteTable.groups(chunk.length, names.length)};`,
          values,
        );
      } catch (error) {
        console.error('数据库 insert 异常', this.dbName, this.tableName, errorText(error));
        console.error('data', chunk);
      }
    }
  }

  update(rows: Row[] | Record<string, Row>): Promise<void> {
    return this.taskQueue.add(async () => {
      const list = this.rowList(rows);
      if (!list.length) return;
      const key = this.mainKey!;
      const names = this.columns.map((c) => c.name).filter((n, i) => i === 0 || Object.hasOwn(this.fields, n));
      const sets = names.slice(1).map((n) => `${ident(n)} = excluded.${ident(n)}`);
      for (const chunk of SqliteTable.chunks(list, names.length)) {
        try {
          const values = chunk.flatMap((row) => names.map((n) => this.valueFormat(n, row[n])));
          const conflict = sets.length ? `DO UPDATE SET ${sets.join(', ')}` : 'DO NOTHING';
          await this.conn.execute(
            `INSERT INTO ${ident(this.tableName)} (${names.map(ident).join(',')}) VALUES ${SqliteTable.groups(chunk.length, names.length)} ON CONFLICT(${ident(key)}) ${conflict}`,
            values,
          );
        } catch (error) {
          console.error('数据库 update 异常', this.dbName, this.tableName, errorText(error));
          console.error('data', chunk);
        }
      }
    });
  }

  batchUpdatePrimaryKey(pairs: { oldVal: unknown; newVal: unknown }[]): Promise<void> {
    return this.taskQueue.add(async () => {
      const key = this.mainKey;
      if (!key) throw new Error('批量更新主键：主键不存在');
      if (!pairs.length) return;
      const cases = pairs.map(() => 'WHEN ? THEN ?').join(' ');
      const values = [...pairs.flatMap((p) => [p.oldVal, p.newVal]), ...pairs.map((p) => p.oldVal)];
      await this.conn.execute(
        `UPDATE ${ident(this.tableName)} SET ${ident(key)} = CASE ${ident(key)} ${cases} END WHERE ${ident(key)} IN (${pairs.map(() => '?').join(',')})`,
        values,
      );
    });
  }

  delete(keys: unknown[]): Promise<void> {
    return this.taskQueue.add(async () => {
      const key = this.mainKey;
      if (!key) throw new Error('删除数据：主键不存在');
      if (!keys.length) return;
      for (const chunk of SqliteTable.chunks(keys, 1)) {
        try {
          await this.conn.execute(
            `DELETE FROM ${ident(this.tableName)} WHERE ${ident(key)} IN (${chunk.map(() => '?').join(',')})`,
            chunk,
          );
        } catch (error) {
          console.error('数据库 delete 异常', this.dbName, this.tableName, errorText(error));
          console.error('data', chunk);
        }
      }
    });
  }

  clear(): Promise<void> {
    return this.taskQueue.add(async () => {
      await this.conn.execute(`DELETE FROM ${ident(this.tableName)}`);
    });
  }
}
