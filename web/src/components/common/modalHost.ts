// The modal host's list of open command dialogs.
//
//   const handle = openModal({ positionKey: 'deviceInfo', title: 'deviceInfo.exportName', component: Info });
//   await handle.closed;
//
// Unless `singleton` is false, opening a dialog whose position key is already open updates the
// open one with the new options and shakes it instead of opening a second.
import { markRaw, reactive, shallowReactive, type Component, type VNodeChild } from 'vue';
import { shakeDialog } from './dialogStack';

export interface ModalOptions {
  positionKey?: string;
  title?: string | (() => VNodeChild);
  content?: string | ((bodyHeight: number, close: () => void) => VNodeChild);
  component?: Component;
  componentProps?: Record<string, unknown>;
  beforeClose?: () => boolean | Promise<boolean>;
  onClose?: () => void;
  singleton?: boolean;
  // Further properties of the movable dialog window (width, minWidth, …).
  [property: string]: unknown;
}

export interface ModalHandle {
  key: string;
  closed: Promise<void>;
  close(): Promise<void>;
  update(options: Partial<ModalOptions>): void;
  shake(): void;
}

export interface ModalEntry {
  key: string;
  positionKey: string;
  options: ModalOptions;
  handle: ModalHandle;
}

export const openModals = shallowReactive<ModalEntry[]>([]);

let running = 0;

export function openModal(options: ModalOptions): ModalHandle {
  const positionKey = options.positionKey ?? `theModelCommand-${++running}`;
  if (options.singleton !== false) {
    const open = openModals.find((m) => m.positionKey === positionKey);
    if (open) {
      open.handle.update(options);
      open.handle.shake();
      return open.handle;
    }
  }
  const key = `${positionKey}-${++running}`;
  let settle!: () => void;
  const closed = new Promise<void>((resolve) => (settle = resolve));
  const entry: ModalEntry = reactive({
    key,
    positionKey,
    options: { ...options, component: options.component ? markRaw(options.component) : undefined },
    handle: {
      key,
      closed,
      async close() {
        const at = openModals.indexOf(entry);
        if (at < 0) return;
        if (entry.options.beforeClose && (await entry.options.beforeClose()) === false) return;
        openModals.splice(openModals.indexOf(entry), 1);
        entry.options.onClose?.();
        settle();
      },
      update(next) {
        entry.options = {
          ...entry.options,
          ...next,
          component: next.component ? markRaw(next.component) : entry.options.component,
        };
      },
      shake: () => shakeDialog(positionKey),
    },
  }) as ModalEntry;
  openModals.push(entry);
  return entry.handle;
}
