// The page's in-memory event emitters.
//
// The page event bus (`pageBus`, also `window.tools.emitter`) carries the page's own signals
// between its parts ("brandInit", "i18nChange", "previewTheme", "logout", …). The device signal
// emitter (`deviceBus`) carries phone signals ("removeDevice", "setCurrent", …). In both, emitting
// calls each listener of the name in registration order; a listener that throws is logged
// ("emit error") and the others still run. A listener may return a promise: `emitAsync` waits for
// all of them (used where the emitter must wait for its listeners).
import { getCurrentScope, onScopeDispose } from 'vue';

export type Listener = (...args: any[]) => unknown;

export class Emitter {
  private readonly listeners = new Map<string, Listener[]>();

  // Registers a listener; inside a component's setup (or any effect scope) it is removed when the
  // scope ends. Returns the function that removes it.
  on(name: string, listener: Listener): () => void {
    const list = this.listeners.get(name) ?? [];
    list.push(listener);
    this.listeners.set(name, list);
    const off = () => this.off(name, listener);
    if (getCurrentScope()) onScopeDispose(off);
    return off;
  }

  once(name: string, listener: Listener): () => void {
    const off = this.on(name, (...args: unknown[]) => {
      off();
      return listener(...args);
    });
    return off;
  }

  off(name: string, listener?: Listener): void {
    if (!listener) {
      this.listeners.delete(name);
      return;
    }
    const list = this.listeners.get(name);
    if (!list) return;
    const at = list.indexOf(listener);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) this.listeners.delete(name);
  }

  emit(name: string, ...args: unknown[]): unknown[] {
    const results: unknown[] = [];
    for (const listener of [...(this.listeners.get(name) ?? [])]) {
      try {
        results.push(listener(...args));
      } catch (error) {
        console.error('emit error', error);
      }
    }
    return results;
  }

  async emitAsync(name: string, ...args: unknown[]): Promise<void> {
    const results = this.emit(name, ...args).map((r) =>
      Promise.resolve(r).catch((error: unknown) => console.error('emit error', error)),
    );
    await Promise.all(results);
  }

  has(name: string): boolean {
    return (this.listeners.get(name)?.length ?? 0) > 0;
  }
}

export const pageBus = new Emitter();
export const deviceBus = new Emitter();
