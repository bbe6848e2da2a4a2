// Reading what older pages kept in the browser's IndexedDB, for the one-time imports of the
// tables: the key-value store ("keyval-store"/"keyval") and the object store "devices" of
// "deviceDB". Nothing here creates a database that is not there, and imported records keep only
// the fields their table declares, copied into maps without a prototype.
import { get } from 'idb-keyval';
import type { Fields, Row } from './sqlite';

export async function keyvalGet(key: string): Promise<unknown> {
  if (typeof indexedDB === 'undefined') return undefined;
  try {
    return await get(key);
  } catch (error) {
    console.warn('keyval', key, error);
    return undefined;
  }
}

// Every record of an object store, or none when the database or the store does not exist.
export function readObjectStore(database: string, store: string): Promise<unknown[]> {
  return new Promise((resolve) => {
    if (typeof indexedDB === 'undefined') return resolve([]);
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(database);
    } catch {
      return resolve([]);
    }
    // A database that did not exist would be made by the open: abort that, leaving nothing behind.
    request.onupgradeneeded = () => request.transaction?.abort();
    request.onerror = () => resolve([]);
    request.onblocked = () => resolve([]);
    request.onsuccess = () => {
      const db = request.result;
      try {
        if (!db.objectStoreNames.contains(store)) {
          db.close();
          return resolve([]);
        }
        const all = db.transaction(store, 'readonly').objectStore(store).getAll();
        all.onsuccess = () => {
          db.close();
          resolve(Array.isArray(all.result) ? all.result : []);
        };
        all.onerror = () => {
          db.close();
          resolve([]);
        };
      } catch {
        db.close();
        resolve([]);
      }
    };
  });
}

// A copy of `record` holding only the declared fields (and `extra` names), without a prototype.
export function pickDeclared(record: unknown, fields: Fields, extra: string[] = []): Row | null {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return null;
  const out = Object.create(null) as Row;
  for (const name of [...Object.keys(fields), ...extra]) {
    if (Object.hasOwn(record, name)) out[name] = (record as Row)[name];
  }
  return out;
}

// The entries of a stored map (object) as [key, value] pairs; anything else gives none.
export function mapEntries(value: unknown): [string, unknown][] {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return [];
  return Object.entries(value as Record<string, unknown>);
}
