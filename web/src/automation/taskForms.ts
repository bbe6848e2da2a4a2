// The rules of the task dialogs' forms, apart from their views: the automatic-swipe interval,
// the action form's round interval and start times, its checks and the request it submits.
import { t } from '@/i18n';
import type { ActionTaskRequest } from './actionTask';
import type { RecordedAction } from './actions';
import type { SwipeAction } from './autoSwipe';

// ---- automatic swipes ----

export interface SwipeForm {
  time: (number | null)[]; // [min, max] whole seconds
  action: SwipeAction;
  count: number | null;
}

export const swipeFormDefaults = (): SwipeForm => ({ time: [1], action: 'up', count: 0 });

const present = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The swipe interval as the user leaves it: 0 becomes 1, above 999 becomes 999, a minimum above
// the maximum raises the maximum.
export function clampSwipeTime(time: readonly (number | null | undefined)[]): (number | null)[] {
  const fit = (v: number | null | undefined) => (present(v) ? Math.min(999, Math.max(1, Math.trunc(v))) : null);
  const min = fit(time[0]);
  let max = fit(time[1]);
  if (min !== null && max !== null && min > max) max = min;
  return [min, max];
}

// The swipe task's fields, or null when no interval is set. A lone bound is copied to the other.
export function swipeTaskFields(form: SwipeForm, serials: string[]) {
  const [min, max] = clampSwipeTime(form.time);
  const lo = min ?? max;
  const hi = max ?? min;
  if (lo === null || hi === null || serials.length === 0) return null;
  const count = present(form.count) && form.count > 0 ? Math.trunc(form.count) : Infinity;
  return { action: form.action, time: [lo * 1000, hi * 1000], count, serials: [...serials] };
}

// ---- action tasks ----

export interface ExecuteForm {
  actionId: number | null;
  startTimes: number[]; // ms since the epoch, minute precision
  count: number | null;
  taskInterval: (number | null)[]; // [min, max] whole seconds
  deviceInterval: number | null;
}

export const executeFormDefaults = (): ExecuteForm => ({
  actionId: null,
  startTimes: [],
  count: 1,
  taskInterval: [0, 0],
  deviceInterval: 0,
});

export const MAX_START_TIMES = 10;

// The round interval as the user leaves it: a minimum above the maximum sets both to the minimum,
// a lone maximum is copied to the minimum.
export function settleInterval(interval: readonly (number | null | undefined)[]): (number | null)[] {
  let min = present(interval[0]) ? interval[0] : null;
  let max = present(interval[1]) ? interval[1] : null;
  if (min === null && max !== null) min = max;
  if (min !== null && max !== null && min > max) max = min;
  return [min, max];
}

// Start times sorted, at most ten; `cut` tells that some were dropped.
export function settleStartTimes(times: readonly number[]): { times: number[]; cut: boolean } {
  const sorted = [...new Set(times)].sort((a, b) => a - b);
  return { times: sorted.slice(0, MAX_START_TIMES), cut: sorted.length > MAX_START_TIMES };
}

const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export interface ExecuteCheck {
  now: number;
  // Some selected phone is running a task already.
  anyBusy: boolean;
  targets: number;
}

// The first complaint about the form, or null when it can be submitted.
export function checkExecuteForm(form: ExecuteForm, c: ExecuteCheck): string | null {
  if (form.actionId === null) return t('fun.action.rules.action');
  if (!present(form.count)) return t('fun.action.rules.count');
  if (c.anyBusy && form.startTimes.length === 0) return t('fun.action.rules.startTimeRequired');
  // A time chosen in the minute that is under way still counts as now.
  const minuteNow = Math.floor(c.now / 60_000) * 60_000;
  if (form.startTimes.some((s) => s < minuteNow)) return `${t('fun.action.rules.startTimeEarly')} ${hhmm(c.now)}`;
  if (!present(form.taskInterval[0])) return t('fun.action.rules.taskInterval');
  if (!present(form.deviceInterval)) return t('fun.action.rules.deviceInterval');
  if (c.targets === 0) return t('fun.action.rules.devices');
  return null;
}

// The scheduler request the form submits: seconds to ms, a missing maximum takes the minimum,
// count 0 runs without end.
export function executeRequest(form: ExecuteForm, action: RecordedAction, devices: string[]): ActionTaskRequest {
  const [min, max] = settleInterval(form.taskInterval);
  const lo = (min ?? 0) * 1000;
  return {
    startTimes: [...form.startTimes],
    count: form.count ? Math.trunc(form.count) : Infinity,
    taskInterval: [lo, max === null ? lo : max * 1000],
    deviceInterval: (form.deviceInterval ?? 0) * 1000,
    action,
    devices,
  };
}

// ---- the task list ----

export interface TaskRow {
  startTime?: number;
  count: number;
  total: number;
  taskInterval: number[];
  deviceInterval: number;
  isStart: boolean;
  isFinish: boolean;
  devices: string[];
}

export function taskCells(s: TaskRow) {
  const endless = (n: number) => (Number.isFinite(n) && n > 0 ? String(n) : '∞');
  const sec = (ms: number) => Math.floor((Number(ms) || 0) / 1000);
  return {
    startTime: s.startTime === undefined ? t('deviceTask.now') : hhmm(s.startTime),
    count: s.isStart ? `${s.count}/${endless(s.total)}` : endless(s.total),
    taskInterval: `${sec(s.taskInterval[0] ?? 0)}-${sec(s.taskInterval[1] ?? s.taskInterval[0] ?? 0)}`,
    deviceInterval: String(sec(s.deviceInterval)),
    devices: s.devices.length,
    status: s.isFinish ? t('deviceTask.status.done') : s.isStart ? t('deviceTask.status.running') : t('deviceTask.status.pending'),
  };
}

// Keeps tasks with a phone whose number (also as two digits) or name equals the text.
export function matchesPhoneSearch(text: string, phones: { sort?: number; name?: string }[]): boolean {
  const q = text.trim();
  if (!q) return true;
  return phones.some((p) => {
    const n = p.sort === undefined ? '' : String(p.sort);
    return q === n || q === n.padStart(2, '0') || q === p.name;
  });
}
