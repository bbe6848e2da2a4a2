// Action tasks as scripts reach them (`window.actionTask`): checks before anything is created,
// removal by id in text form, the staggered replay of one action on phones of other sizes, and
// automatic swipes with the page-wide task view.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceTask, bindScheduler, schedulerClock } from '@/automation/deviceTask';
import { actionTaskApi, bindActionTasks, parseLocalTime, type TaskPhone } from '@/automation/actionTask';
import type { RecordedAction } from '@/automation/actions';
import { addSwipeTask, bindAutoSwipe, resetAutoSwipe, removeSerials, taskTouchData } from '@/automation/autoSwipe';
import { actionTaskEligible, allTask, allTaskAvailable, allTaskExclude } from '@/automation/allTask';
import { loadLanguageAsync } from '@/i18n';
import { readTouch, syntheticTouch } from '@/wire/control';
import { bindMenuTasks, type TaskPhoneRef } from '@/automation/menuTasks';
import { Emitter } from '@/utils/emitter';
import { bindAllTask } from '@/automation/allTask';
import { startOperations } from '@/operations/start';
import { operationSeams, bindOperations } from '@/operations/runner';
import { rebootPhones } from '@/operations/controls';
import { useDevicesStore } from '@/stores/devices';
import { useSettingsStore } from '@/stores/settings';
import { createPinia, setActivePinia } from 'pinia';
import { computed, ref } from 'vue';

const phones: Record<string, TaskPhone> = {
  A: { serial: 'a-serial', onlySerial: 'A', width: 750, height: 1334 },
  B: { serial: 'b-serial', onlySerial: 'B', width: 1170, height: 2532 },
  C: { serial: 'c-serial', onlySerial: 'C', width: 1290, height: 2796 },
};
const byKey = (key: string) => phones[key] ?? Object.values(phones).find((p) => p.serial === key);

const action: RecordedAction = {
  id: 42,
  name: '动作1',
  createTime: '',
  duration: 0,
  durationSecond: 1,
  showSecond: '00:01',
  type: 'local',
  logList: [{ id: 1, type: 'touch', event: Array.from(syntheticTouch(585, 1266, { width: 1170, height: 2532 }, 'mousedown')), delay: 0 }],
};

let calls: { t: number; command: string; args: Record<string, unknown> }[];
let replays: Map<string, () => void>;
const saved = { ...schedulerClock };

beforeAll(() => loadLanguageAsync('zh-CN'));
beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2030, 0, 1, 12, 0, 0, 500) });
  DeviceTask.reset();
  calls = [];
  replays = new Map();
  bindScheduler({
    now: () => Date.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t as number),
    isKnownPhone: (k) => byKey(k) !== undefined,
    log: { error: vi.fn(), warn: vi.fn() },
  });
  // A replay takes 1 s unless stopped, as the program's would.
  bindActionTasks({
    phone: byKey,
    actions: () => [action],
    invoke: (command, args) => {
      calls.push({ t: Date.now(), command, args });
      if (command === 'action_act') replays.get(String(args.serial))?.();
      if (command !== 'action_play') return Promise.resolve(null);
      return new Promise((resolve) => {
        const timer = setTimeout(resolve, 1000);
        replays.set(String(args.serial), () => (clearTimeout(timer), resolve(null)));
      });
    },
  });
});
afterEach(() => {
  DeviceTask.reset();
  resetAutoSwipe();
  bindScheduler(saved);
  vi.useRealTimers();
});

const request = (fields: Record<string, unknown> = {}) => ({
  actionName: '动作1',
  startTimes: [],
  count: 1,
  taskInterval: [0, 0],
  deviceInterval: 0,
  devices: ['a-serial'],
  ...fields,
});

describe('window.actionTask', () => {
  it('lists actions without their rows', () => {
    expect(actionTaskApi.list()).toEqual([{ id: 42, name: '动作1', createTime: '', durationSecond: 1, showSecond: '00:01', type: 'local' }]);
  });

  it.each([
    [{ actionName: '动作9' }, '动作不存在'],
    [{ startTimes: ['2020-01-01 00:00:00'] }, '开始时间不能早于当前时间'],
    [{ startTimes: ['2030-01-01 12:00:00'] }, '开始时间不能早于当前时间'], // the current second
    [{ startTimes: ['tomorrow'] }, '开始时间不能早于当前时间'],
    [{ startTimes: ['2030-02-31 12:00:00'] }, '开始时间不能早于当前时间'],
    [{ devices: ['nobody'] }, '暂无可用的设备'],
    [{ devices: 'all' }, '暂无可用的设备'],
  ])('refuses %j with "%s" and creates nothing, also when sent beside a good record', (fields, text) => {
    expect(() => actionTaskApi.create(request(), request(fields))).toThrow(text);
    expect(DeviceTask.states).toEqual([]);
    expect(calls).toEqual([]);
  });

  it('creates one task per future start time, all records checked first', () => {
    actionTaskApi.create(request({ startTimes: ['2030-01-01 12:00:01', '2030-01-01 13:30:00'], devices: ['A', 'b-serial', 'A'] }), request());
    expect(DeviceTask.states.map((s) => [s.startTime, s.devices, s.total])).toEqual([
      [undefined, ['A'], 1],
      [parseLocalTime('2030-01-01 12:00:01'), ['A', 'B'], 1],
      [parseLocalTime('2030-01-01 13:30:00'), ['A', 'B'], 1],
    ]);
    actionTaskApi.create(request({ count: 0 }));
    // Behind the waiting task, before the scheduled ones.
    expect(DeviceTask.states.map((s) => s.total)).toEqual([1, Infinity, 1, 1]);
  });

  it('staggers the phones by the device interval and plays the action scaled to each phone', async () => {
    actionTaskApi.create(request({ devices: ['A', 'B', 'C'], deviceInterval: 2000, count: 2, taskInterval: [500, 500] }));
    await vi.advanceTimersByTimeAsync(20_000);
    const plays = calls.filter((c) => c.command === 'action_play');
    expect(plays.map((c) => [c.t - plays[0]!.t, c.args.serial])).toEqual([
      [0, 'a-serial'],
      [2000, 'b-serial'],
      [4000, 'c-serial'],
      [5500, 'a-serial'], // the slowest phone ends at 5000, then the 500 ms pause
      [7500, 'b-serial'],
      [9500, 'c-serial'],
    ]);
    const points = plays.slice(0, 3).map((c) => {
      const [event] = c.args.keyEvents as { event: number[]; code: number; delay: number }[];
      const { x, y, width, height } = readTouch(event!.event);
      return [x, y, width, height];
    });
    expect(points).toEqual([
      [375, 667, 750, 1334],
      [585, 1266, 1170, 2532],
      [645, 1398, 1290, 2796],
    ]);
    expect(DeviceTask.states).toEqual([]);
  });

  it('removes by id in text form, stopping the replay; an unknown task is refused with its text', async () => {
    actionTaskApi.create(request({ devices: ['A', 'B'], count: 0 }));
    await vi.advanceTimersByTimeAsync(100);
    const id = DeviceTask.states[0]!.id;
    actionTaskApi.remove(String(id), ['a-serial']);
    expect(calls.filter((c) => c.command === 'action_act').map((c) => c.args)).toEqual([{ serial: 'a-serial', actType: 2 }]);
    expect(DeviceTask.states[0]!.devices).toEqual(['B']);
    actionTaskApi.remove('动作1', ['B']);
    expect(DeviceTask.states).toEqual([]);
    expect(() => actionTaskApi.remove('123', ['A'])).toThrow('删除失败，未找到任务: 123');
    const played = calls.filter((c) => c.command === 'action_play').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.filter((c) => c.command === 'action_play').length).toBe(played);
  });
});

describe('automatic swipes and the page-wide task view', () => {
  let swipes: { t: number; action: string; serials: string }[];
  let usable: Set<string>;
  beforeEach(() => {
    swipes = [];
    usable = new Set(['A', 'B', 'C']);
    bindAutoSwipe({
      now: () => Date.now(),
      random: () => 0.5,
      setTimeout: (f, ms) => setTimeout(f, ms),
      usableSerial: (k) => (usable.has(k) ? phones[k]!.serial : undefined),
      swipe: (action, serials) => swipes.push({ t: Date.now(), action, serials }),
    });
  });

  it('swipes count times one interval apart, then disappears', async () => {
    const start = Date.now();
    addSwipeTask({ action: 'up', time: [1000, 3000], count: 3, serials: ['A', 'B'] });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(swipes.map((s) => [s.t - start, s.action, s.serials])).toEqual([
      [2000, 'up', 'a-serial,b-serial'],
      [4000, 'up', 'a-serial,b-serial'],
      [6000, 'up', 'a-serial,b-serial'],
    ]);
    expect(taskTouchData.value).toEqual([]);
  });

  it('moves a phone to its newest swipe task, drops phones that are gone, and ends a task without phones', async () => {
    const first = addSwipeTask({ action: 'up', time: [1000], count: 0, serials: ['A', 'B'] });
    addSwipeTask({ action: 'left', time: [1000, 1000], count: 0, serials: ['B'] });
    expect(first.serials).toEqual(['A']);
    usable.delete('A');
    await vi.advanceTimersByTimeAsync(1000);
    expect(swipes.map((s) => [s.action, s.serials])).toEqual([['left', 'b-serial']]);
    expect(taskTouchData.value.map((t) => t.action)).toEqual(['left']);
    removeSerials(['B']);
    expect(taskTouchData.value).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(swipes).toHaveLength(1);
  });

  it('merges scheduler tasks and swipes per phone and filters the phones each dialog may take', async () => {
    actionTaskApi.create(request({ devices: ['A'], count: 0 }));
    addSwipeTask({ action: 'down', time: [1000], count: 0, serials: ['B'] });
    expect(Object.fromEntries(Object.entries(allTask.value).map(([k, t]) => [k, t.taskType]))).toEqual({ A: 'action', B: 'autoTouch' });
    expect(allTaskExclude(['A', 'B', 'C']).map((t) => t.taskType)).toEqual(['action', 'autoTouch']);
    expect(allTaskExclude(['A', 'B'], 'autoTouch').map((t) => t.taskType)).toEqual(['action']);
    expect(allTaskAvailable(['A', 'B', 'C'])).toEqual(['B', 'C']);
    expect(allTaskAvailable(['A', 'B', 'C'], 'action')).toEqual(['A', 'B', 'C']);
    expect(actionTaskEligible(['A', 'B', 'C'])).toEqual(['A', 'C']);
    DeviceTask.removeTask(DeviceTask.states[0]!.id);
    expect(allTask.value.A).toBeUndefined();
  });
});

describe('what the phone menus ask of the tasks', () => {
  const online = (key: string, extra: Partial<TaskPhoneRef> = {}): TaskPhoneRef => ({ serial: phones[key]!.serial, status: 'online', ...extra });
  let bus: Emitter;
  let current: TaskPhoneRef | null;
  let menuSwipes: [string, string, number][];
  beforeEach(() => {
    bus = new Emitter();
    current = null;
    menuSwipes = [];
    (window as any).tools = {};
    bindAllTask((k) => byKey(k)?.onlySerial ?? k);
    bindAutoSwipe({ now: () => Date.now(), random: () => 0.5, setTimeout: (f, ms) => setTimeout(f, ms), usableSerial: () => undefined, swipe: () => {} });
    bindMenuTasks(bus, {
      onlySerialOf: (serial) => byKey(serial)?.onlySerial ?? serial,
      current: () => current,
      swipe: (name, serials, interval) => void menuSwipes.push([name, serials, interval]),
    });
  });
  afterEach(() => {
    bindOperations(null);
    bindAllTask((k) => k);
  });

  it('publishes each phone’s task type where the menus and reboot read it, following the tasks', async () => {
    setActivePinia(createPinia());
    startOperations(useDevicesStore(), useSettingsStore(), ref({}));
    actionTaskApi.create(request({ devices: ['A'], startTimes: ['2030-01-01 13:00:00'] }));
    addSwipeTask({ action: 'up', time: [1000], count: 0, serials: ['B'] });
    const seam = operationSeams();
    const typeOfA = computed(() => seam.taskType(online('A') as any));
    expect(['A', 'B', 'C'].map((k) => seam.taskType(online(k) as any))).toEqual(['action', 'autoTouch', undefined]);
    const asked: string[] = [];
    await rebootPhones(['A', 'B', 'C'].map((k) => online(k) as any), () => {}, async (_c, a) => void asked.push(String(a.serial)));
    expect(asked).toEqual(['c-serial']);
    DeviceTask.removeTask(DeviceTask.states[0]!.id);
    expect(typeOfA.value).toBeUndefined();
  });

  it('"停止动作" takes every selected available phone out of its task, stopping its replay there', async () => {
    actionTaskApi.create(request({ devices: ['A', 'B', 'C'], count: 0 }));
    await vi.advanceTimersByTimeAsync(100);
    bus.emit('removeDeviceTask', [online('A'), online('B', { status: 'offline' })]);
    expect(calls.filter((c) => c.command === 'action_act').map((c) => c.args.serial)).toEqual(['a-serial']);
    expect(DeviceTask.states[0]!.devices).toEqual(['B', 'C']);
    bus.emit('removeDeviceTask', [online('B'), online('C')]);
    expect(DeviceTask.states).toEqual([]);
  });

  it('"停止滑屏" takes the selected phones and the current phone out of their swipe tasks', () => {
    addSwipeTask({ action: 'up', time: [1000], count: 0, serials: ['A', 'B'] });
    addSwipeTask({ action: 'left', time: [1000], count: 0, serials: ['C'] });
    current = online('C');
    bus.emit('stopAutoTouch', [online('A')]);
    expect(taskTouchData.value.map((t) => [t.action, t.serials])).toEqual([['up', ['B']]]);
  });

  it.each([
    [{ direction: 'mockLeftTouch', delay: 2000, phones: [online('A'), online('B')] }, [['mockSwipeLeft', 'a-serial,b-serial', 2000]]],
    [{ direction: 'mockUpTouch', delay: 0, phones: [online('C')] }, [['mockSwipeUp', 'c-serial', 0]]],
    [{ direction: 'mockUpTouch', delay: 0, phones: [] }, [['mockSwipeUp', '', 0]]], // the swipe's own targets
    [{ direction: 'sideways', phones: [online('C')] }, []],
  ])('a menu swipe %j reaches the page’s swipe on its phones with the delay-sync stagger', (payload, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bus.emit('menuSwipe', payload);
    expect(menuSwipes).toEqual(expected);
  });
});
