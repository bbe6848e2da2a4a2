// Automatic swipes: phones swiped up, down, left or right again and again at random intervals.
// A phone belongs to at most one swipe task; a task ends after its count of swipes or when it has
// no phones left.
import { shallowRef } from 'vue';
import { randomBetween } from './deviceTask';

export type SwipeAction = 'up' | 'down' | 'left' | 'right';

export interface SwipeTask {
  id: number;
  taskType: 'autoTouch';
  action: SwipeAction;
  time: number[]; // [min, max] ms
  count: number; // swipes left; Infinity for endless
  serials: string[]; // onlySerial
  isStart: true;
}

export interface SwipeContext {
  now: () => number;
  random: () => number;
  setTimeout: (f: () => void, ms: number) => unknown;
  // The phone's serial when it is still listed and usable (online, not closed).
  usableSerial: (onlySerial: string) => string | undefined;
  swipe: (action: SwipeAction, serials: string) => unknown;
}

export const swipeContext: SwipeContext = {
  now: () => Date.now(),
  random: Math.random,
  setTimeout: (f, ms) => setTimeout(f, ms),
  usableSerial: () => undefined,
  swipe: () => undefined,
};

export function bindAutoSwipe(ctx: Partial<SwipeContext>): void {
  Object.assign(swipeContext, ctx);
}

const SWIPES: Record<SwipeAction, string> = { up: 'mockSwipeUp', down: 'mockSwipeDown', left: 'mockSwipeLeft', right: 'mockSwipeRight' };
// The page's swipe functions on `window.openApi`, by direction.
export function openApiSwipe(action: SwipeAction, serials: string): unknown {
  const api = (window as unknown as { openApi?: Record<string, (s: string) => unknown> }).openApi;
  return api?.[SWIPES[action]]?.(serials);
}

// The task list; replaced on every change so views follow it.
export const taskTouchData = shallowRef<SwipeTask[]>([]);

function setTasks(list: SwipeTask[]): void {
  taskTouchData.value = list;
}

const exists = (task: SwipeTask) => taskTouchData.value.includes(task);

// Removes the phones from every swipe task and drops tasks left without phones.
export function removeSerials(onlySerials: readonly string[]): void {
  const gone = new Set(onlySerials);
  for (const task of taskTouchData.value) task.serials = task.serials.filter((s) => !gone.has(s));
  setTasks(taskTouchData.value.filter((task) => task.serials.length > 0));
}

function drop(task: SwipeTask): void {
  setTasks(taskTouchData.value.filter((t) => t !== task));
}

function tick(task: SwipeTask): void {
  const [a = 1000, b = a] = task.time;
  swipeContext.setTimeout(() => {
    if (!exists(task)) return;
    if (task.serials.length === 0) return drop(task);
    task.count -= 1;
    const usable: string[] = [];
    const lost: string[] = [];
    for (const onlySerial of task.serials) {
      const serial = swipeContext.usableSerial(onlySerial);
      if (serial) usable.push(serial);
      else lost.push(onlySerial);
    }
    if (lost.length) removeSerials(lost);
    if (usable.length) {
      try {
        swipeContext.swipe(task.action, usable.join(','));
      } catch (error) {
        console.warn('automatic swipe', error);
      }
    }
    if (!exists(task)) return;
    if (task.count <= 0 || task.serials.length === 0) return drop(task);
    setTasks([...taskTouchData.value]);
    tick(task);
  }, randomBetween(a, b, swipeContext.random));
}

// Adds a swipe task; its phones leave the swipe tasks they were in. The first swipe comes one
// interval after the start.
export function addSwipeTask(fields: Omit<SwipeTask, 'id' | 'taskType' | 'isStart'>): SwipeTask {
  const task: SwipeTask = {
    ...fields,
    serials: [...new Set(fields.serials)],
    count: fields.count > 0 ? fields.count : Infinity,
    id: swipeContext.now() + swipeContext.random() * 1_000_000,
    taskType: 'autoTouch',
    isStart: true,
  };
  removeSerials(task.serials);
  setTasks([...taskTouchData.value, task]);
  tick(task);
  return task;
}

export function resetAutoSwipe(): void {
  setTasks([]);
}

export const autoSwipeStore = {
  get data() {
    return taskTouchData.value;
  },
  add: addSwipeTask,
  removeSerials,
};
