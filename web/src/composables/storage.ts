// Values kept in step with one local-storage entry each.
//
//   const dark = usePlainStorage('dark', false);          // entry "dark"
//   const fold = useBrandStorage('mainFoldKey', false);    // entry "mainFoldKey:<brandCode>"
//
// The default is written when the entry is missing. Objects and arrays are stored as JSON,
// booleans as "true"/"false", numbers as their decimal text, texts as they are; an entry that does
// not parse as its kind gives the default. Changes are written at once (synchronously); changes
// that other windows make are not followed.
import { ref, watch, type Ref } from 'vue';

// The brand code the page stored at its start ("null" when the configuration has none): every
// brand-keyed entry ends in it.
export function storageBrandCode(): string {
  return localStorage.getItem('brandCode') ?? 'null';
}

export function brandKey(key: string): string {
  return `${key}:${storageBrandCode()}`;
}

export function serialize(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean' || typeof value === 'number') return String(value);
  return JSON.stringify(value);
}

// Reads a stored text as the kind of `fallback`.
export function deserialize<T>(raw: string, fallback: T): T {
  switch (typeof fallback) {
    case 'boolean':
      return (raw === 'true' ? true : raw === 'false' ? false : fallback) as T;
    case 'number': {
      const n = Number.parseFloat(raw);
      return (Number.isNaN(n) ? fallback : n) as T;
    }
    case 'string':
      return raw as T;
    default:
      if (fallback === null || fallback === undefined) {
        try {
          return JSON.parse(raw) as T;
        } catch {
          return raw as T;
        }
      }
      try {
        const parsed: unknown = JSON.parse(raw);
        if (Array.isArray(fallback) !== Array.isArray(parsed) || parsed === null || typeof parsed !== 'object')
          return fallback;
        return parsed as T;
      } catch {
        return fallback;
      }
  }
}

function clone<T>(value: T): T {
  return value !== null && typeof value === 'object' ? (JSON.parse(JSON.stringify(value)) as T) : value;
}

function stored<T>(key: string, defaultValue: T, initial?: T): Ref<T> {
  const raw = localStorage.getItem(key);
  let value: T;
  if (initial !== undefined) value = initial;
  else if (raw === null) value = clone(defaultValue);
  else value = deserialize(raw, defaultValue);
  const state = ref(value) as Ref<T>;
  const write = (v: T) => {
    if (v === null || v === undefined) localStorage.removeItem(key);
    else localStorage.setItem(key, serialize(v));
  };
  if (raw === null || initial !== undefined) write(state.value);
  watch(state, write, { deep: true, flush: 'sync' });
  return state;
}

export function usePlainStorage<T>(key: string, defaultValue: T): Ref<T> {
  return stored(key, defaultValue);
}

// An entry of the current brand. An older entry under the bare key is taken over once: its value
// (JSON when it parses, else its text) becomes the value and the bare entry is deleted.
export function useBrandStorage<T>(key: string, defaultValue: T): Ref<T> {
  const bare = localStorage.getItem(key);
  let initial: T | undefined;
  if (bare !== null) {
    try {
      initial = JSON.parse(bare) as T;
    } catch {
      initial = bare as T;
    }
    localStorage.removeItem(key);
  }
  return stored(brandKey(key), defaultValue, initial);
}
