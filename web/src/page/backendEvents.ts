// The named events of the program's background work that the page listens to, in one place.
//
// Page-wide listeners are registered once by the main module (startBackendEvents). Screens use
// listenOnScreen (the listener goes with the screen: an event while it is closed is lost for it)
// or listenFanOut (one subscription per name, kept; handlers join and leave a list with their
// screens). Payloads arrive read leniently (./native/invoke): a record as an object, else text.
//
// Names the page would listen to but that nothing in this program emits (verify_time,
// message_notification, the peripherals, sharing, cloud and virtual phone events) have no
// listener here: no sender exists, so a listener would never run.
import { getCurrentScope, onScopeDispose, ref } from 'vue';
import { t } from '@/i18n';
import { listen } from '@/native/invoke';
import { temps } from '@/stores/devices';
import { pageBus } from '@/utils/emitter';
import { isPlainObject, lenientJson } from '@/utils/json';
import { ui } from './ui';

// The network warning (also set by the page's own connectivity checks).
export const networkwarnShow2 = ref(false);

export interface UpdateState {
  is_update: boolean;
  is_forced_update: boolean;
}
// The version check's answer of this run (none until its event arrived).
export const updateState = ref<UpdateState | null>(null);

export interface BackendEventTargets {
  state: { deviceTotal: number };
  signOut(): void;
  clientNotice(): void;
  // After each check_update, with whether it reports an update.
  afterCheckUpdate(isUpdate: boolean): void;
}

export function onClientMessage(payload: unknown, state: { deviceTotal: number }): void {
  if (!isPlainObject(payload)) return;
  switch (payload.code) {
    case 0: {
      const total = Math.trunc(Number(payload.num_content));
      state.deviceTotal = Number.isFinite(total) ? total : 0;
      break;
    }
    case 1:
      if (typeof payload.str_content === 'string' && payload.str_content !== '')
        ui.message.loading(t(payload.str_content));
      break;
    default:
  }
}

export function onRemoveDeviceSerial(payload: unknown): void {
  if (!isPlainObject(payload) || typeof payload.serial !== 'string') return;
  const flags = temps[payload.serial];
  if (flags) flags.hidInstallDriver = false;
}

export function onCheckUpdate(payload: unknown, targets: Pick<BackendEventTargets, 'afterCheckUpdate'>): void {
  if (!isPlainObject(payload)) return;
  const state: UpdateState = { is_update: payload.is_update === true, is_forced_update: payload.is_forced_update === true };
  updateState.value = state;
  pageBus.emit('check_update', state);
  targets.afterCheckUpdate(state.is_update);
}

// Registers the page-wide listeners; returns the function that removes them (for tests).
export function startBackendEvents(targets: BackendEventTargets): () => void {
  const stops = [
    listen('client_message', (p) => onClientMessage(p, targets.state)),
    listen('remove_device_serial', onRemoveDeviceSerial),
    listen('network_status', (p) => (networkwarnShow2.value = p === 'disconnected')),
    listen('client_token', (p) => {
      if (p === 'invalid') targets.signOut();
    }),
    listen('change_password', () => targets.signOut()),
    listen('client_notice', () => targets.clientNotice()),
    listen('check_update', (p) => onCheckUpdate(p, targets)),
    // A doubly encoded record becomes the record.
    listen('real_time_preview', (p) => pageBus.emit('previewTheme', lenientJson(lenientJson(p)))),
    listen('log', (p) => console.info(p)),
  ];
  return () => stops.forEach((stop) => stop());
}

// A screen's listener: removed when the screen's scope ends.
export function listenOnScreen(name: string, handler: (payload: unknown) => void): () => void {
  const stop = listen(name, handler);
  if (getCurrentScope()) onScopeDispose(stop);
  return stop;
}

const fanOut = new Map<string, ((payload: unknown) => void)[]>();

// The first handler for a name subscribes one listener that calls every handler in order; a
// handler that throws does not stop the others.
export function listenFanOut(name: string, handler: (payload: unknown) => void): () => void {
  let handlers = fanOut.get(name);
  if (!handlers) {
    const list: ((payload: unknown) => void)[] = [];
    fanOut.set(name, (handlers = list));
    listen(name, (payload) => {
      for (const h of [...list]) {
        try {
          h(payload);
        } catch (error) {
          console.error(name, error);
        }
      }
    });
  }
  const list = handlers;
  list.push(handler);
  const remove = () => {
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  };
  if (getCurrentScope()) onScopeDispose(remove);
  return remove;
}

// Forgets the fan-out subscriptions (a new transport in tests).
export function resetFanOut(): void {
  fanOut.clear();
}
