// Which phone runs what: the scheduler's current task of each phone, its automatic swipe and its
// script task (later wins), with the eligibility helpers the task dialogs use.
import { computed, shallowRef } from 'vue';
import { DeviceTask, taskRevision } from './deviceTask';
import { taskTouchData } from './autoSwipe';

export interface CurrentTask {
  taskType: string;
  [field: string]: unknown;
}

// onlySerial → the phone's script-task entry, filled by the script tasks.
export const scriptTaskEntries = shallowRef<Record<string, CurrentTask>>({});

export const allTask = computed<Record<string, CurrentTask>>(() => {
  void taskRevision.value;
  const map: Record<string, CurrentTask> = { ...(DeviceTask.deviceAllTaskMap() as unknown as Record<string, CurrentTask>) };
  for (const task of taskTouchData.value) for (const s of task.serials) map[s] = task as unknown as CurrentTask;
  Object.assign(map, scriptTaskEntries.value);
  return map;
});

type PhoneKey = string | { onlySerial?: string; serial?: string };
type Match = string | ((task: CurrentTask) => boolean) | undefined;

// Phone records or keys to onlySerials; `resolve` maps a serial to the phone's onlySerial.
let resolve: (key: string) => string = (key) => key;
export function bindAllTask(toOnlySerial: (key: string) => string): void {
  resolve = toOnlySerial;
}
const keyOf = (p: PhoneKey) => (typeof p === 'string' ? resolve(p) : (p.onlySerial ?? resolve(String(p.serial))));
const matches = (task: CurrentTask, match: Match) =>
  typeof match === 'function' ? match(task) : typeof match === 'string' ? task.taskType === match : false;

// The current tasks of the phones, without those of the given type ("all" excludes nothing).
export function allTaskExclude(phones: PhoneKey[], taskType = 'all'): CurrentTask[] {
  const out: CurrentTask[] = [];
  for (const p of phones) {
    const task = allTask.value[keyOf(p)];
    if (task && (taskType === 'all' || task.taskType !== taskType)) out.push(task);
  }
  return out;
}

// The phones with no current task or only an automatic swipe, plus those whose task matches.
export function allTaskAvailable<P extends PhoneKey>(phones: P[], match?: Match): P[] {
  return phones.filter((p) => {
    const task = allTask.value[keyOf(p)];
    return !task || task.taskType === 'autoTouch' || (match !== undefined && matches(task, match));
  });
}

// Phones an action task may take: no current task or an action task; a swipe excludes.
export function actionTaskEligible<P extends PhoneKey>(phones: P[], match?: Match): P[] {
  return phones.filter((p) => {
    const task = allTask.value[keyOf(p)];
    return !task || task.taskType === 'action' || (match !== undefined && matches(task, match));
  });
}

export const allTaskView = { get allTask() { return allTask.value; }, allTaskExclude, allTaskAvailable };
