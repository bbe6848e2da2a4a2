// The task scheduler's queue with fake timers: waiting behind a busy phone, the same-time rule,
// pauses between rounds, the stagger between phones, endings and failing steps.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceTask, bindScheduler, schedulerClock, type TaskState } from '@/automation/deviceTask';

const log: { t: number; phone: string; id: number }[] = [];
let failing = new Set<string>();

class StepTask extends DeviceTask {
  async pRun(phone: string, state: TaskState): Promise<void> {
    log.push({ t: Date.now(), phone, id: state.id });
    await new Promise((r) => setTimeout(r, 1000));
    if (failing.has(phone)) throw new Error('rejected');
  }
}

let nextId = 1;
const stateOf = (fields: Partial<TaskState>): TaskState => ({
    id: nextId++,
    createTime: nextId,
    taskType: 'action',
    devices: ['A'],
    action: { name: 'x' },
    count: 0,
    total: 1,
    taskInterval: [0, 0],
    deviceInterval: 0,
    isStart: false,
    isFinish: false,
    ...fields,
  });
const make = (fields: Partial<TaskState>) => new StepTask(stateOf(fields)).state;

const saved = { ...schedulerClock };
beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  log.length = 0;
  failing = new Set();
  DeviceTask.reset();
  bindScheduler({
    now: () => Date.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t as number),
    log: { error: vi.fn(), warn: vi.fn() },
  });
});
afterEach(() => {
  DeviceTask.reset();
  bindScheduler(saved);
  vi.useRealTimers();
});

describe('task scheduler', () => {
  it('a second task for the same phone waits and starts when the first finishes', async () => {
    const a = make({ total: 2 });
    const b = make({});
    await vi.advanceTimersByTimeAsync(10_000);
    expect(log.map((l) => [l.id, l.t])).toEqual([
      [a.id, 0],
      [a.id, 1000],
      [b.id, 2000],
    ]);
    expect(DeviceTask.states).toEqual([]);
  });

  it('removing the running task stops its phones and starts the waiting one at once', async () => {
    const stop = vi.fn();
    const a = new StepTask(stateOf({ total: Infinity }), { stopTask: stop }).state;
    const b = make({});
    await vi.advanceTimersByTimeAsync(3500);
    DeviceTask.removeTask(a.id);
    expect(stop).toHaveBeenCalledWith(['A'], a);
    await vi.advanceTimersByTimeAsync(3000);
    expect(log.filter((l) => l.id === b.id).map((l) => l.t)).toEqual([3500]);
    expect(log.filter((l) => l.id === a.id).map((l) => l.t)).toEqual([0, 1000, 2000, 3000]);
  });

  it('staggers phones by the device interval; the next round follows the slowest phone and the pause', async () => {
    make({ devices: ['A', 'B', 'C'], deviceInterval: 2000, total: 2, taskInterval: [5000, 5000] });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(log.map((l) => [l.phone, l.t])).toEqual([
      ['A', 0],
      ['B', 2000],
      ['C', 4000],
      ['A', 10_000],
      ['B', 12_000],
      ['C', 14_000],
    ]);
  });

  it('of two scheduled tasks for one phone at the same time, the one created first runs first', async () => {
    const late = make({ startTime: 5000, createTime: 2 });
    const early = make({ startTime: 5000, createTime: 1 });
    await vi.advanceTimersByTimeAsync(4000);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(log.map((l) => l.id)).toEqual([early.id, late.id]);
  });

  it('queues tasks without start time before scheduled ones', () => {
    make({ devices: ['A'], total: Infinity });
    const s = make({ devices: ['A'], startTime: 99_000 });
    const w = make({ devices: ['A'] });
    expect(DeviceTask.states.slice(1)).toEqual([w, s]);
  });

  it('editing a waiting task moves it by its new start time; a started one is not edited', async () => {
    make({ devices: ['A'], total: 2 });
    const s1 = make({ devices: ['B'], startTime: 20_000 });
    const s2 = make({ devices: ['B'], startTime: 30_000 });
    expect(DeviceTask.edit(s2.id, { startTime: 5000, total: 1, taskInterval: [0, 0] })).toBe(true);
    expect(DeviceTask.states.slice(1)).toEqual([s2, s1]);
    expect(DeviceTask.edit(DeviceTask.states[0]!.id, { total: 9 })).toBe(false);
    await vi.advanceTimersByTimeAsync(6000);
    expect(log.filter((l) => l.phone === 'B').map((l) => [l.id, l.t])).toEqual([[s2.id, 5000]]);
    // Without a start time it starts like a new task.
    expect(DeviceTask.edit(s1.id, { startTime: undefined })).toBe(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(log.filter((l) => l.id === s1.id).map((l) => l.t)).toEqual([6000]);
  });

  it('a round in which every step failed removes the task and frees its phones', async () => {
    failing = new Set(['A', 'B']);
    const t = make({ devices: ['A', 'B'], total: Infinity });
    const next = make({ devices: ['B'] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(log.filter((l) => l.id === t.id)).toHaveLength(2);
    expect(log.filter((l) => l.id === next.id).map((l) => l.t)).toEqual([1000]);
    expect(schedulerClock.log.warn).toHaveBeenCalled();
  });
});
