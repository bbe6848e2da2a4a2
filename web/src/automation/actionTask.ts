// Action tasks: a recorded action played on a set of phones for a number of rounds by the task
// scheduler, and `window.actionTask`, the form in which scripts reach them through the Open API.
import { DeviceTask, schedulerClock, type TaskHooks, type TaskState } from './deviceTask';
import { actionKeyEvents, type RecordedAction } from './actions';
import { t } from '@/i18n';

export interface TaskPhone {
  serial: string;
  onlySerial: string;
  width: number;
  height: number;
}

// What action tasks read from the rest of the page; tests give their own.
export interface ActionTaskContext {
  // A phone by serial or onlySerial, when the page knows it.
  phone: (key: string) => TaskPhone | undefined;
  actions: () => RecordedAction[];
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
}

export const actionTaskContext: ActionTaskContext = {
  phone: () => undefined,
  actions: () => [],
  invoke: async () => undefined,
};

export function bindActionTasks(ctx: Partial<ActionTaskContext>): void {
  Object.assign(actionTaskContext, ctx);
}

const stopReplay = (phones: string[]) => {
  for (const key of phones) {
    const phone = actionTaskContext.phone(key);
    if (!phone) continue;
    actionTaskContext.invoke('action_act', { serial: phone.serial, actType: 2 }).catch((error: unknown) => console.warn('action_act', error));
  }
};

export class ActionTask extends DeviceTask {
  constructor(state: TaskState, hooks: TaskHooks = {}) {
    super(state, {
      ...hooks,
      stopTask: (phones, s) => {
        stopReplay(phones);
        hooks.stopTask?.(phones, s);
      },
    });
  }

  // One phone's round: the whole converted list in one `action_play`, which returns once the phone
  // has played it or was stopped.
  async pRun(onlySerial: string, state: TaskState): Promise<void> {
    const phone = actionTaskContext.phone(onlySerial);
    if (!phone) return;
    const rows = (state.action as unknown as RecordedAction).logList ?? [];
    const keyEvents = actionKeyEvents(rows, phone);
    await actionTaskContext.invoke('action_play', { serial: phone.serial, keyEvents });
  }
}

export interface ActionTaskRequest {
  startTimes?: number[];
  count: number;
  taskInterval: number[];
  deviceInterval: number;
  action: RecordedAction;
  devices: string[];
}

let taskHooks: TaskHooks = {};
// Hooks every new action task gets (the recording dialog's demo watches its end).
export function setActionTaskHooks(hooks: TaskHooks): void {
  taskHooks = hooks;
}

const randomBelow = (n: number) => Math.floor(schedulerClock.random() * n);

// One task per start time, or one without a start time when there is none.
export function createActionTask(request: ActionTaskRequest): ActionTask[] {
  const times: (number | undefined)[] = request.startTimes?.length ? request.startTimes : [undefined];
  return times.map(
    (startTime) =>
      new ActionTask(
        {
          id: randomBelow(100_000_000),
          createTime: Math.floor(schedulerClock.now() / 1000),
          taskType: 'action',
          devices: [...request.devices],
          action: request.action as unknown as TaskState['action'],
          count: 0,
          total: request.count,
          taskInterval: [...request.taskInterval],
          deviceInterval: request.deviceInterval,
          isStart: false,
          isFinish: false,
          ...(startTime === undefined ? {} : { startTime }),
        },
        taskHooks,
      ),
  );
}

// "YYYY-MM-DD HH:mm:ss" as local time, or NaN.
export function parseLocalTime(text: unknown): number {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?$/.exec(String(text).trim());
  if (!m) return NaN;
  const [y, mo, d, h, mi, s = '0'] = m.slice(1).map((v) => v ?? '0') as string[];
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s));
  // Reject 2024-02-31 and the like instead of rolling them over.
  if (date.getMonth() !== Number(mo) - 1 || date.getDate() !== Number(d) || Number(h) > 23 || Number(mi) > 59 || Number(s) > 59) return NaN;
  return date.getTime();
}

interface CreateRecord {
  actionName?: unknown;
  startTimes?: unknown;
  count?: unknown;
  taskInterval?: unknown;
  deviceInterval?: unknown;
  devices?: unknown;
}

const wholeOr = (v: unknown, fallback: number) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
};

// Checks one record as the client sent it and gives the request it makes; throws the user's text.
function checkCreate(record: CreateRecord): ActionTaskRequest {
  const action = actionTaskContext.actions().find((a) => a.name === record.actionName);
  if (!action) throw new Error(t('fun.action.msg.noAction'));
  const texts = Array.isArray(record.startTimes) ? record.startTimes : record.startTimes == null ? [] : [record.startTimes];
  const nowSecond = Math.floor(schedulerClock.now() / 1000) * 1000;
  const startTimes = texts.map((text) => {
    const at = parseLocalTime(text);
    // A time that does not parse is refused like a past one: as NaN it would never come due.
    if (!Number.isFinite(at) || at <= nowSecond) throw new Error(t('fun.action.msg.startTimeError'));
    return at;
  });
  const keys = Array.isArray(record.devices) ? record.devices : typeof record.devices === 'string' ? record.devices.split(',') : [];
  const devices: string[] = [];
  for (const key of keys) {
    const phone = actionTaskContext.phone(String(key));
    if (phone && !devices.includes(phone.onlySerial)) devices.push(phone.onlySerial);
  }
  if (devices.length === 0) throw new Error(t('fun.action.msg.noDevice'));
  const count = wholeOr(record.count, 0);
  const interval = Array.isArray(record.taskInterval) ? record.taskInterval.map((v) => wholeOr(v, 0)) : [0, 0];
  return {
    action,
    startTimes,
    count: count <= 0 ? Infinity : count,
    taskInterval: [interval[0] ?? 0, interval[1] ?? interval[0] ?? 0],
    deviceInterval: Math.max(0, wholeOr(record.deviceInterval, 0)),
    devices,
  };
}

// The task whose id is the value (also when the id comes as decimal text) or whose action has
// that name.
function findTask(idOrName: unknown): TaskState | undefined {
  const asId = typeof idOrName === 'number' ? idOrName : typeof idOrName === 'string' && /^\d+$/.test(idOrName) ? Number(idOrName) : NaN;
  return (
    DeviceTask.states.find((s) => s.id === asId) ?? DeviceTask.states.find((s) => (s.action as { name?: unknown })?.name === idOrName)
  );
}

export const actionTaskApi = {
  list(): Omit<RecordedAction, 'logList' | 'duration'>[] {
    return actionTaskContext.actions().map(({ id, name, createTime, durationSecond, showSecond, type }) =>
      structuredClone({ id, name, createTime, durationSecond, showSecond, type }),
    );
  },
  // One argument per record the client sent: all are checked before any task is created.
  create(...records: CreateRecord[]): void {
    const requests = records.map((r) => checkCreate(typeof r === 'object' && r !== null ? r : {}));
    for (const request of requests) createActionTask(request);
  },
  remove(idOrName: unknown, phones: unknown): void {
    const state = findTask(idOrName);
    if (!state) throw new Error(`${t('fun.action.msg.removeNoTask')}${String(idOrName)}`);
    const keys = Array.isArray(phones) ? phones : typeof phones === 'string' ? phones.split(',') : [];
    for (const key of keys) {
      const onlySerial = actionTaskContext.phone(String(key))?.onlySerial ?? String(key);
      DeviceTask.removeDevice(state.id, onlySerial);
    }
  },
};
