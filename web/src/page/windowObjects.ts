// The objects the page hangs on `window`. Their paths are an interface: the Open API relay names
// them ("storage.devicesStore.deviceList", …).
import { del, get, set } from 'idb-keyval';
import type { Router } from 'vue-router';

declare global {
  interface Window {
    tools: Record<string, unknown>;
    storage: Record<string, unknown>;
    initPromiseResolve?: () => void;
    unmountedPageBeforeLoaded?: () => void;
    invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
    invokeLog: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
    Buffer: unknown;
    router: Router;
    toCeil: (value: unknown) => string | 0;
    i18nTranslate: <T>(value: T) => T;
    idbGet: (key: string) => Promise<unknown>;
    idbSet: (key: string, value: unknown) => Promise<void>;
    idbDel: (key: string) => Promise<void>;
  }
}

// The small key-value store in IndexedDB.
export function registerWindowObjects(): void {
  window.idbGet = (key) => get(key);
  window.idbSet = (key, value) => set(key, value);
  window.idbDel = (key) => del(key);
}
