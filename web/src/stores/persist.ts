// The store service's persistence: a store defined with `{ persist: true }` keeps its whole state
// as JSON in local storage under its id, read back when the store is created and written on
// every change. An entry that does not parse is ignored (the defaults stay).
import type { PiniaPluginContext } from 'pinia';

declare module 'pinia' {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  export interface DefineStoreOptionsBase<S, Store> {
    persist?: boolean;
  }
}

export function persistPlugin({ store, options }: PiniaPluginContext): void {
  if (!options.persist) return;
  const raw = localStorage.getItem(store.$id);
  if (raw !== null) {
    try {
      const saved: unknown = JSON.parse(raw);
      if (saved !== null && typeof saved === 'object' && !Array.isArray(saved)) store.$patch(saved as object);
    } catch {
      // the defaults stay
    }
  }
  const write = () => localStorage.setItem(store.$id, JSON.stringify(store.$state));
  write();
  store.$subscribe(write, { detached: true, flush: 'sync' });
}
