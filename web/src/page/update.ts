// The page's side of self-update: the update dialog's state (shown by the first check with an
// update, or by any forced one), its version notice, the hand-over to the updater, and the time at
// which the user last declined an optional update.
import { isRef, reactive } from 'vue';
import { set } from 'idb-keyval';
import { t } from '@/i18n';
import { errorText, invoke } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { isPlainObject, lenientJson } from '@/utils/json';
import { sanitizeHtml } from '@/utils/sanitize';
import type { UpdateState } from './backendEvents';
import { ui } from './ui';

export const NOTICE_WAIT_MS = 10_000;
export const DECLINED_KEY = 'userPrevUpdateTime';

export const updateDialog = reactive({
  show: false,
  state: { is_update: false, is_forced_update: false } as UpdateState,
  // The version notice, already sanitised; "" when there is none.
  notice: '',
  noticeLoading: false,
});

let seenFirst = false;
let loadingTimer: ReturnType<typeof setTimeout> | undefined;

export function onUpdateEvent(state: UpdateState): void {
  updateDialog.state = { is_update: state.is_update === true, is_forced_update: state.is_forced_update === true };
  const first = !seenFirst;
  seenFirst = true;
  if ((first && updateDialog.state.is_update) || updateDialog.state.is_forced_update) showDialog();
}

function showDialog(): void {
  if (updateDialog.show) return;
  updateDialog.show = true;
  void loadNotice();
}

// Asks for the version notice; the dialog waits for it, or for 10 s when it does not come.
export async function loadNotice(): Promise<void> {
  updateDialog.noticeLoading = true;
  clearTimeout(loadingTimer);
  loadingTimer = setTimeout(() => (updateDialog.noticeLoading = false), NOTICE_WAIT_MS);
  let reply: unknown;
  try {
    reply = lenientJson(await invoke('version_notice'));
  } catch (error) {
    console.warn('version_notice', errorText(error));
    return;
  }
  if (!isPlainObject(reply)) return;
  const data = reply.data;
  const content = isPlainObject(data) ? data.Content : undefined;
  updateDialog.notice = typeof content === 'string' ? sanitizeHtml(content) : '';
  clearTimeout(loadingTimer);
  updateDialog.noticeLoading = false;
}

// Whether the dialog is drawn: shown, and the notice arrived or its wait ended.
export const dialogDrawn = () => updateDialog.show && !updateDialog.noticeLoading;

function networkWarning(): boolean {
  const warn = (window.storage as Record<string, unknown> | undefined)?.networkwarnShow;
  return Boolean(isRef(warn) ? warn.value : warn);
}

function startUpdater(): void {
  invoke('start_updater').catch((error: unknown) => console.error('start_updater', errorText(error)));
}

// "好，快给我更新": the updater takes over, whatever the network says.
export function updateNow(): void {
  if (networkWarning()) ui.message.error(t('update.msg.checkNetwork'));
  updateDialog.show = false;
  startUpdater();
  invoke('plugin:event|emit', { event: 'exit_event' }).catch((error: unknown) => console.warn('exit_event', errorText(error)));
}

// The side bar's hint starts the updater directly.
export const updateFromHint = startUpdater;

export const hintShown = () => updateDialog.state.is_update && !updateDialog.state.is_forced_update;

// "烦死了，快滚蛋" (optional updates only).
export function declineUpdate(): void {
  if (updateDialog.state.is_forced_update) return;
  updateDialog.show = false;
  pageBus.emit('updateUserCancelTime');
}

export async function storeDeclinedTime(): Promise<number | undefined> {
  try {
    const reply = lenientJson(await invoke('get_cur_time'));
    const stamp = isPlainObject(reply) ? Number(reply.timestamp) : NaN;
    if (!Number.isFinite(stamp)) return undefined;
    await set(DECLINED_KEY, stamp);
    return stamp;
  } catch (error) {
    console.warn('get_cur_time', errorText(error));
    return undefined;
  }
}

export function startUpdateFlow(): () => void {
  const offState = pageBus.on('check_update', onUpdateEvent);
  const offCancel = pageBus.on('updateUserCancelTime', () => void storeDeclinedTime());
  return () => {
    offState();
    offCancel();
  };
}

export function resetUpdateFlow(): void {
  seenFirst = false;
  clearTimeout(loadingTimer);
  Object.assign(updateDialog, { show: false, state: { is_update: false, is_forced_update: false }, notice: '', noticeLoading: false });
}
