// The page's task scheduler: tasks run rounds on their phones, a phone is in at most one running
// task, tasks without a start time wait in arrival order behind each other and before the
// scheduled ones, scheduled tasks are checked every second. Clock, timers and randomness are
// injectable so the queue can be tested without waiting.
import { ref } from 'vue';

export interface TaskState {
  id: number;
  createTime: number; // seconds
  taskType: string;
  devices: string[];
  action: { name?: string; [k: string]: unknown };
  count: number;
  total: number;
  taskInterval: [number, number] | number[];
  deviceInterval: number;
  isStart: boolean;
  isFinish: boolean;
  startTime?: number;
}

export interface TaskHooks {
  oneFinish?: (phone: string, state: TaskState) => void;
  oneForFinish?: (state: TaskState) => void;
  finish?: (state: TaskState) => void;
  stopTask?: (phones: string[], state: TaskState) => void;
}

export interface SchedulerClock {
  now: () => number;
  setTimeout: (f: () => void, ms: number) => unknown;
  clearTimeout: (t: unknown) => void;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (t: unknown) => void;
  random: () => number;
  log: { error: (...a: unknown[]) => void; warn: (...a: unknown[]) => void };
  isKnownPhone: (onlySerial: string) => boolean;
  emit: (event: string, ...args: unknown[]) => void;
}

export const schedulerClock: SchedulerClock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  setInterval: (f, ms) => setInterval(f, ms),
  clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
  random: Math.random,
  log: console,
  isKnownPhone: () => true,
  emit: () => {},
};

export function bindScheduler(c: Partial<SchedulerClock>): void {
  Object.assign(schedulerClock, c);
}

// A whole number between a and b inclusive, the bounds in either order.
export function randomBetween(a: number, b: number, random: () => number = schedulerClock.random): number {
  const lo = Math.ceil(Math.min(a, b));
  const hi = Math.floor(Math.max(a, b));
  return lo + Math.floor(random() * (hi - lo + 1));
}

const pending = (s: TaskState) => !s.isStart && !s.isFinish;

// Bumped on every change of the queue or of a state's running flags, so views and the page-wide
// task map recompute.
export const taskRevision = ref(0);
const changed = () => void (taskRevision.value += 1);

export abstract class DeviceTask {
  static tasks: DeviceTask[] = [];
  static states: TaskState[] = [];

  readonly state: TaskState;
  readonly hooks: TaskHooks;
  private checkTimer: unknown = null;

  constructor(state: TaskState, hooks: TaskHooks = {}) {
    this.state = state;
    this.hooks = hooks;
    const at = DeviceTask.getNewTaskIndex(state);
    DeviceTask.tasks.splice(at, 0, this);
    DeviceTask.states.splice(at, 0, state);
    changed();
    if (state.startTime === undefined) void this.startTask();
    else this.checkTimer = schedulerClock.setInterval(() => this.dueCheck(), 1000);
  }

  // The work of one phone in one round.
  abstract pRun(phone: string, state: TaskState): Promise<void>;

  static reset(): void {
    for (const t of DeviceTask.tasks) t.stopCheck();
    DeviceTask.tasks = [];
    DeviceTask.states = [];
    changed();
  }

  static getNewTaskIndex(state: TaskState): number {
    const states = DeviceTask.states.filter((s) => s !== state);
    if (state.startTime !== undefined) {
      const i = states.findIndex((s) => pending(s) && s.startTime !== undefined && s.startTime > state.startTime!);
      return i >= 0 ? DeviceTask.states.indexOf(states[i]!) : DeviceTask.states.length;
    }
    const firstScheduled = states.findIndex((s) => pending(s) && s.startTime !== undefined);
    return firstScheduled >= 0 ? DeviceTask.states.indexOf(states[firstScheduled]!) : DeviceTask.states.length;
  }

  // onlySerial → the first state naming it that is not finished.
  static deviceAllTaskMap(): Record<string, TaskState> {
    const map: Record<string, TaskState> = {};
    for (const s of DeviceTask.states) if (!s.isFinish) for (const d of s.devices) map[d] ??= s;
    return map;
  }

  static sort(state: TaskState): void {
    const i = DeviceTask.states.indexOf(state);
    if (i < 0) return void schedulerClock.log.error('排序：任务已不存在');
    if (!pending(state)) return void schedulerClock.log.error('排序：执行中或已完成的任务，禁止排序');
    const [task] = DeviceTask.tasks.splice(i, 1);
    DeviceTask.states.splice(i, 1);
    const at = DeviceTask.getNewTaskIndex(state);
    DeviceTask.tasks.splice(at, 0, task!);
    DeviceTask.states.splice(at, 0, state);
    changed();
  }

  static removeTask(id: number, stopRunning = true): void {
    const i = DeviceTask.states.findIndex((s) => s.id === id);
    if (i < 0) return void schedulerClock.log.error('删除任务: 未找到任务');
    const task = DeviceTask.tasks[i]!;
    schedulerClock.emit('deviceTaskRemove', id);
    if (stopRunning && task.state.isStart) task.hooks.stopTask?.([...task.state.devices], task.state);
    task.stopCheck();
    DeviceTask.tasks.splice(i, 1);
    DeviceTask.states.splice(i, 1);
    changed();
    DeviceTask.runNextImmediateTask();
  }

  static removeDevice(idOrName: unknown, onlySerial: string): void {
    const task = DeviceTask.tasks.find((t) => t.state.id === idOrName || t.state.action?.name === idOrName);
    if (!task) return void schedulerClock.log.error('删除指定任务中的设备: 未找到任务');
    task.hooks.stopTask?.([onlySerial], task.state);
    if (!schedulerClock.isKnownPhone(onlySerial)) return void schedulerClock.log.error('删除时出现异常');
    task.state.devices = task.state.devices.filter((d) => d !== onlySerial);
    changed();
    if (task.state.devices.length === 0) DeviceTask.removeTask(task.state.id, false);
  }

  // Replaces a pending task's settings (the task dialog's edit mode): the queue position follows a
  // changed start time, and a task that lost its start time is started like a new one.
  static edit(id: number, patch: Partial<Pick<TaskState, 'action' | 'total' | 'taskInterval' | 'deviceInterval' | 'startTime'>>): boolean {
    const task = DeviceTask.tasks.find((t) => t.state.id === id);
    if (!task || !pending(task.state)) return false;
    const s = task.state;
    const timeChanged = 'startTime' in patch && patch.startTime !== s.startTime;
    Object.assign(s, patch);
    if (patch.startTime === undefined && 'startTime' in patch) delete s.startTime;
    if (timeChanged) {
      DeviceTask.sort(s);
      task.stopCheck();
      if (s.startTime === undefined) void task.startTask();
      else task.checkTimer = schedulerClock.setInterval(() => task.dueCheck(), 1000);
    } else changed();
    return true;
  }

  static runNextImmediateTask(): void {
    const next = DeviceTask.tasks.find((t) => pending(t.state) && t.state.startTime === undefined);
    if (next) void next.startTask();
  }

  private stopCheck(): void {
    if (this.checkTimer !== null) schedulerClock.clearInterval(this.checkTimer);
    this.checkTimer = null;
  }

  private exists(): boolean {
    return DeviceTask.states.includes(this.state);
  }

  // The same-time rule: among pending scheduled tasks sharing the earliest start time whose phones
  // overlap this one's, only the one created first may start.
  private mayStartNow(): boolean {
    const scheduled = DeviceTask.states
      .filter((s) => pending(s) && s.startTime !== undefined)
      .sort((a, b) => a.startTime! - b.startTime!);
    if (scheduled.length <= 1) return true;
    const earliest = scheduled.filter((s) => s.startTime === scheduled[0]!.startTime);
    if (earliest.length < 2) return true;
    const mine = new Set(this.state.devices);
    if (!earliest.some((s) => s !== this.state && s.devices.some((d) => mine.has(d)))) return true;
    const first = earliest.reduce((a, b) => (b.createTime < a.createTime ? b : a));
    return first === this.state;
  }

  private dueCheck(): void {
    const s = this.state;
    if (s.isStart || s.isFinish || s.startTime === undefined || s.startTime > schedulerClock.now()) return;
    if (this.mayStartNow()) void this.startTask();
  }

  async startTask(): Promise<void> {
    const s = this.state;
    if (s.isStart || s.isFinish || (s.startTime !== undefined && s.startTime > schedulerClock.now())) return;
    const mine = new Set(s.devices);
    const busy = DeviceTask.states.some((o) => o !== s && o.isStart && !o.isFinish && o.devices.some((d) => mine.has(d)));
    if (busy) return;
    this.stopCheck();
    s.isStart = true;
    changed();
    await this.rounds();
  }

  private async rounds(): Promise<void> {
    const s = this.state;
    for (;;) {
      if (!this.exists() || s.devices.length === 0) return;
      s.count += 1;
      changed();
      const phones = [...s.devices];
      const results = await Promise.all(
        phones.map(async (phone, i) => {
          if (i > 0 && s.deviceInterval > 0) await new Promise((r) => schedulerClock.setTimeout(() => r(null), i * s.deviceInterval));
          if (!schedulerClock.isKnownPhone(phone) || !this.exists()) return 'skipped';
          try {
            await this.pRun(phone, s);
          } catch (error) {
            schedulerClock.log.warn('task step failed', s.id, phone, error);
            return 'failed';
          }
          if (this.exists()) this.hooks.oneFinish?.(phone, s);
          return 'done';
        }),
      );
      if (!this.exists()) return;
      // Every phone's step failed: the task would only fail again, holding its phones.
      if (results.every((r) => r === 'failed')) {
        DeviceTask.removeTask(s.id, false);
        return;
      }
      this.hooks.oneForFinish?.(s);
      if (s.count >= s.total) {
        s.isStart = false;
        s.isFinish = true;
        this.hooks.finish?.(s);
        DeviceTask.removeTask(s.id, false);
        return;
      }
      const [a = 0, b = a] = s.taskInterval;
      if (Math.max(a, b) > 0) {
        const wait = randomBetween(a, b);
        await new Promise((r) => schedulerClock.setTimeout(() => r(null), wait));
      }
    }
  }
}
