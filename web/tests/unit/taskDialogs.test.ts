// The four automation dialogs as a user meets them: automatic swipes for the free phones among the
// selected ones, running a recorded action (and editing a waiting task), the task list with search
// and removal, and the recording dialog from opening by its flag to saving, demo play and closing.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, flushPromises, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { createApp, defineComponent, h, nextTick } from 'vue';
import { loadLanguageAsync } from '@/i18n';
import { persistPlugin } from '@/stores/persist';
import { usePageState } from '@/stores/pageState';
import { useDevicesStore, type PagePhone } from '@/stores/devices';
import { ui } from '@/page/ui';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { DeviceTask, bindScheduler, schedulerClock } from '@/automation/deviceTask';
import { bindActionTasks, createActionTask } from '@/automation/actionTask';
import { bindActions, useActionStore, type RecordedAction } from '@/automation/actions';
import { addSwipeTask, resetAutoSwipe, taskTouchData } from '@/automation/autoSwipe';
import { bindAllTask } from '@/automation/allTask';
import { syntheticTouch } from '@/wire/control';
import { editingTaskId } from '@/components/automation/taskDialogs';
import AutoTouchDialog from '@/components/automation/AutoTouchDialog.vue';
import ActionExecuteDialog from '@/components/automation/ActionExecuteDialog.vue';
import DeviceTaskListDialog from '@/components/automation/DeviceTaskListDialog.vue';
import ActionRecordDialog from '@/components/automation/ActionRecordDialog.vue';

const phone = (key: string, sort: number, extra: Partial<PagePhone> = {}): PagePhone =>
  ({ serial: `${key}-serial`, onlySerial: key, sort, name: `手机${key}`, status: 'online', width: 750, height: 1334, ...extra }) as PagePhone;

const action = (id: number, name: string): RecordedAction => ({
  id,
  name,
  createTime: '2030-01-01 11:00:00',
  duration: 0,
  durationSecond: 3,
  showSecond: '00:03',
  type: 'local',
  logList: [{ id: 1, type: 'touch', event: Array.from(syntheticTouch(10, 10, { width: 750, height: 1334 }, 'mousedown')), delay: 0 }],
});

let calls: { command: string; args: Record<string, unknown> }[];
let wrappers: VueWrapper[];
const savedClock = { ...schedulerClock };

beforeAll(() => loadLanguageAsync('zh-CN'));
beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2030, 0, 1, 12, 0, 0), toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  localStorage.clear();
  localStorage.setItem('brandCode', 'QBRTN77777');
  const pinia = createPinia();
  pinia.use(persistPlugin);
  createApp({}).use(pinia);
  setActivePinia(pinia);
  DeviceTask.reset();
  resetAutoSwipe();
  calls = [];
  wrappers = [];
  const devices = useDevicesStore();
  const known = (k: string) => Object.values(devices.devices).find((p) => p.onlySerial === k || p.serial === k);
  bindScheduler({
    now: () => Date.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t as number),
    isKnownPhone: (k) => known(k) !== undefined,
    log: { error: () => {}, warn: () => {} },
    emit: () => {},
  });
  bindAllTask((k) => known(k)?.onlySerial ?? k);
  bindActionTasks({
    phone: (k) => {
      const p = known(k);
      return p && { serial: p.serial, onlySerial: p.onlySerial!, width: 750, height: 1334 };
    },
    actions: () => useActionStore().actionList,
    // A replay runs until it is stopped.
    invoke: (command, args) => (calls.push({ command, args }), command === 'action_play' ? new Promise(() => {}) : Promise.resolve(null)),
  });
  bindActions({ writer: { insert: async () => {}, delete: async () => {} }, success: () => {}, info: () => {}, error: () => {} });
});
afterEach(() => {
  for (const w of wrappers) w.unmount();
  document.body.innerHTML = '';
  DeviceTask.reset();
  resetAutoSwipe();
  bindScheduler(savedClock);
  editingTaskId.value = null;
  vi.useRealTimers();
});

// Mounts a dialog as the page does (its flag decides) and returns the document to look into: the
// dialogs draw into the body.
async function open(component: object) {
  const w = mount(defineComponent({ render: () => h(component as never) }), { attachTo: document.body, global: { stubs: { ScreenView: true } } });
  wrappers.push(w);
  await flushPromises();
  return w;
}
const body = () => document.body;
const text = () => body().textContent ?? '';
const byTest = (name: string) => body().querySelector<HTMLElement>(`[data-test="${name}"]`);
const buttonWith = (label: string) => [...body().querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.includes(label));
async function click(el: HTMLElement | null | undefined) {
  expect(el, 'element to click').toBeTruthy();
  el!.click();
  await flushPromises();
}
function phones(...list: PagePhone[]) {
  const devices = useDevicesStore();
  devices.devices = Object.fromEntries(list.map((p) => [p.serial, p]));
  return devices;
}

// Types into a number field as a user does, then leaves it.
async function typeNumber(input: HTMLInputElement, value: string) {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await nextTick();
  input.dispatchEvent(new FocusEvent('blur'));
  input.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
  await flushPromises();
}
const numberInputs = () => [...body().querySelectorAll<HTMLInputElement>('.n-input-number input')];

describe('自动滑屏', () => {
  it('swipes the selected phones free of other tasks, with the interval settled in ms, and remembers the form', async () => {
    const devices = phones(phone('A', 1), phone('B', 2), phone('C', 3));
    devices.setSelectDevice(['C', 'A', 'B'], true);
    createActionTask({ count: 0, taskInterval: [0, 0], deviceInterval: 0, action: action(7, '动作1'), devices: ['B'] });
    usePageState().showAutoTouchScreen = true;
    await open(AutoTouchDialog);
    expect(text()).toContain('自动滑屏（已选中设备3台）');
    expect(text()).toContain('已排除正在执行其他动作或任务的1台设备');
    expect(buttonWith('立刻开始')!.textContent).toContain('立刻开始（2）');

    await click(body().querySelector<HTMLInputElement>('input[type="radio"][value="left"]'));
    const [count, min, max] = numberInputs();
    await typeNumber(count!, '3');
    await typeNumber(min!, '0'); // 0 becomes 1
    await typeNumber(max!, '1200'); // above 999 becomes 999
    expect([min!.value, max!.value]).toEqual(['1', '999']);
    await click(buttonWith('立刻开始'));

    expect(taskTouchData.value.map((t) => [t.action, t.time, t.count, t.serials])).toEqual([['left', [1000, 999_000], 3, ['A', 'C']]]);
    expect(usePageState().showAutoTouchScreen).toBe(false);
    expect(JSON.parse(localStorage.getItem('autoTouchScreenConfig:QBRTN77777') ?? 'null')).toMatchObject({ action: 'left', count: 3, time: [1, 999] });
  });

  it('cannot start without an interval or without a phone to swipe', async () => {
    const devices = phones(phone('A', 1));
    devices.setSelectDevice(['A'], true);
    usePageState().showAutoTouchScreen = true;
    await open(AutoTouchDialog);
    const [, min, max] = numberInputs();
    await typeNumber(min!, '');
    await typeNumber(max!, '');
    expect(buttonWith('立刻开始')!.disabled).toBe(true);
    await typeNumber(min!, '5');
    expect(buttonWith('立刻开始')!.disabled).toBe(false);
    createActionTask({ count: 0, taskInterval: [0, 0], deviceInterval: 0, action: action(7, '动作1'), devices: ['A'] });
    await flushPromises();
    expect(buttonWith('立刻开始')!.textContent).toContain('（0）');
    expect(buttonWith('立刻开始')!.disabled).toBe(true);
  });
});

describe('执行动作', () => {
  const remembered = (form: Record<string, unknown>) =>
    localStorage.setItem('actionExecuteConfig2:QBRTN77777', JSON.stringify({ local: { actionId: null, startTimes: [], count: 1, taskInterval: [0, 0], deviceInterval: 0, ...form } }));

  it('checks the form, then creates the task on the free selected phones and remembers the values per action', async () => {
    const warn = vi.spyOn(ui.message, 'warning').mockImplementation(() => undefined as never);
    const devices = phones(phone('A', 1), phone('B', 2), phone('C', 3, { status: 'offline' }));
    devices.setSelectDevice(['A', 'B', 'C'], true);
    useActionStore().load([action(7, '动作1'), action(8, '动作2')]);
    remembered({ count: 2, taskInterval: [1, 3], deviceInterval: 2 });
    usePageState().showActionExecuteDialog = true;
    await open(ActionExecuteDialog);
    expect(text()).toContain('执行动作（已选中设备3台）');
    expect(buttonWith('立即开始')!.textContent).toContain('（2台）');
    await click(byTest('execute-submit'));
    expect(warn).toHaveBeenLastCalledWith('请选择动作');
    expect(DeviceTask.states).toEqual([]);

    // The action chosen from the opened list with the keyboard (the list draws its options only
    // where it has a size).
    const selection = byTest('execute-action')!.querySelector<HTMLElement>('.n-base-selection')!;
    await click(selection);
    for (const key of ['ArrowDown', 'ArrowDown', 'Enter']) {
      selection.dispatchEvent(new KeyboardEvent('keydown', { key, code: key, bubbles: true }));
      await flushPromises();
    }
    expect(byTest('execute-action')!.textContent).toBe('动作1');
    await click(byTest('execute-submit'));
    expect(DeviceTask.states.map((s) => [s.action?.name, s.devices, s.total, s.taskInterval, s.deviceInterval, s.startTime])).toEqual([
      ['动作1', ['A', 'B', 'C'], 2, [1000, 3000], 2000, undefined],
    ]);
    expect(usePageState().showActionExecuteDialog).toBe(false);
    expect(JSON.parse(localStorage.getItem('actionHistoryConfig') ?? '{}')).toEqual({ 7: { count: 2, taskInterval: [1, 3], deviceInterval: 2 } });
  });

  it('asks for a start time while a selected phone is busy, and leaves busy phones out of an immediate task', async () => {
    const warn = vi.spyOn(ui.message, 'warning').mockImplementation(() => undefined as never);
    const devices = phones(phone('A', 1), phone('B', 2));
    devices.setSelectDevice(['A', 'B'], true);
    useActionStore().load([action(7, '动作1')]);
    createActionTask({ count: 0, taskInterval: [0, 0], deviceInterval: 0, action: action(7, '动作1'), devices: ['B'] });
    remembered({ actionId: 7 });
    usePageState().showActionExecuteDialog = true;
    await open(ActionExecuteDialog);
    expect(buttonWith('立即开始')!.textContent).toContain('（1台）');
    await click(byTest('execute-submit'));
    expect(warn).toHaveBeenLastCalledWith('请选择开始时间');
    expect(DeviceTask.states).toHaveLength(1);
  });

  it('edits a waiting task in place, and closes when that task is removed', async () => {
    const devices = phones(phone('A', 1));
    devices.setSelectDevice(['A'], true);
    useActionStore().load([action(7, '动作1')]);
    const at = new Date(2030, 0, 1, 15, 30).getTime();
    const [task] = createActionTask({ count: 1, taskInterval: [0, 0], deviceInterval: 0, action: action(7, '动作1'), devices: ['A'], startTimes: [at] });
    editingTaskId.value = task!.state.id;
    usePageState().showActionExecuteDialog = true;
    await open(ActionExecuteDialog);
    expect(text()).toContain('编辑动作');
    expect(text()).toContain('15:30');
    const [count, min, max, stagger] = numberInputs();
    await typeNumber(count!, '4');
    await typeNumber(min!, '5');
    await typeNumber(max!, '2'); // a minimum above the maximum sets both to the minimum
    await typeNumber(stagger!, '3');
    await click(byTest('execute-submit'));
    expect(DeviceTask.states.map((s) => [s.id, s.total, s.taskInterval, s.deviceInterval, s.startTime])).toEqual([[task!.state.id, 4, [5000, 5000], 3000, at]]);
    expect(usePageState().showActionExecuteDialog).toBe(false);

    editingTaskId.value = task!.state.id;
    usePageState().showActionExecuteDialog = true;
    await flushPromises();
    DeviceTask.removeTask(task!.state.id);
    await flushPromises();
    expect(usePageState().showActionExecuteDialog).toBe(false);
  });
});

describe('执行列表', () => {
  const rowTexts = () => [...body().querySelectorAll('.n-data-table-tbody .n-data-table-tr')].map((tr) =>
    [...tr.querySelectorAll('.n-data-table-td')].map((td) => td.textContent?.trim() ?? ''),
  );
  async function search(value: string) {
    const input = body().querySelector<HTMLInputElement>('.task-list .n-input input')!;
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await flushPromises();
  }

  it('shows each task’s cells, finds tasks by a phone’s number or name, edits waiting tasks and removes any', async () => {
    phones(phone('A', 1), phone('B', 12), phone('C', 3, { name: '收银台' }));
    const [running] = createActionTask({ count: 0, taskInterval: [0, 0], deviceInterval: 0, action: action(7, '动作1'), devices: ['A', 'B'] });
    const at = new Date(2030, 0, 1, 15, 30).getTime();
    const [waiting] = createActionTask({ count: 2, taskInterval: [1000, 3000], deviceInterval: 2000, action: action(8, '动作2'), devices: ['C'], startTimes: [at] });
    await vi.advanceTimersByTimeAsync(10);
    usePageState().deviceTaskListDialog = true;
    await open(DeviceTaskListDialog);
    expect(rowTexts().map((r) => r.slice(0, 7))).toEqual([
      ['动作1', '立即执行', '1/∞', '0-0', '0', '2', '执行中'],
      ['动作2', '15:30', '2', '1-3', '2', '1', '待执行'],
    ]);
    expect(text()).toContain('共 2 条');

    for (const [query, names] of [['12', ['动作1']], ['03', ['动作2']], ['收银台', ['动作2']], ['2', []], ['', ['动作1', '动作2']]] as const) {
      await search(query);
      expect(rowTexts().map((r) => r[0]).filter((n) => n !== '无数据'), query).toEqual(names);
    }

    const [runningEdit, waitingEdit] = [...body().querySelectorAll<HTMLButtonElement>('.ops button')].filter((b) => b.textContent?.includes('编辑动作'));
    expect([runningEdit!.disabled, waitingEdit!.disabled]).toEqual([true, false]);
    await click(waitingEdit);
    expect([editingTaskId.value, usePageState().showActionExecuteDialog]).toEqual([waiting!.state.id, true]);

    await click(body().querySelector<HTMLElement>('[data-test="task-remove"]'));
    expect(DeviceTask.states.map((s) => s.id)).toEqual([waiting!.state.id]);
    expect(calls.filter((c) => c.command === 'action_act').map((c) => c.args.serial)).toEqual(['A-serial', 'B-serial']);
    expect(running!.state.isStart).toBe(true);

    await click(body().querySelector<HTMLInputElement>('input[type="radio"][value="script"]'));
    expect(rowTexts().map((r) => r[0]).filter((n) => n !== '无数据')).toEqual([]);
  });
});

describe('录制动作', () => {
  beforeEach(() => setTransport(fakeTransport()));
  afterEach(() => setTransport(null));
  const touch = () => ({
    type: 'touch' as const,
    event: syntheticTouch(375, 667, { width: 750, height: 1334 }, 'mousedown'),
    x: 50,
    y: 50,
    mode: 'mousedown',
    width: 750,
    height: 1334,
  });

  it('takes its phone, records with a clock, cannot close while recording, saves, plays a demo and stops it on closing', async () => {
    const devices = phones(phone('A', 1), phone('B', 2));
    devices.setCurrent(devices.devices['B-serial']!);
    devices.setSelectDevice(['B'], true);
    const state = usePageState();
    state.actionDevice = devices.devices['A-serial'];
    await open(ActionRecordDialog);
    expect([devices.current?.onlySerial, devices.selectAllList.map((p) => p.onlySerial)]).toEqual(['A', ['A']]);
    expect(text()).toContain('暂无动作');

    await click(byTest('record-start'));
    const store = useActionStore();
    expect(store.status).toBe('start');
    expect(byTest('record-log')!.textContent).toContain('在左侧屏幕操作');
    expect([byTest('record-pause'), byTest('record-stop'), byTest('record-start')].map(Boolean)).toEqual([true, true, false]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(text()).toContain('00:02');
    store.addLog(touch());
    await flushPromises();
    expect(byTest('record-log')!.textContent).toContain('触摸-按下 x:50%，y:50%');

    await click(body().querySelector<HTMLElement>('.movable-dialog__close'));
    expect(state.actionDevice).toBeTruthy();

    await click(byTest('record-stop'));
    expect(byTest('record-log')).toBeNull();
    expect(store.actionList.map((a) => [a.name, a.durationSecond])).toEqual([['动作1', 2]]);
    expect(byTest('record-list')!.textContent).toContain('01');
    expect(byTest('record-list')!.textContent).toContain('00:02');

    await click(buttonWith('▶'));
    expect(DeviceTask.states.map((s) => [s.devices, s.total])).toEqual([[['A'], 1]]);
    await vi.advanceTimersByTimeAsync(10);
    expect(calls.map((c) => [c.command, c.args.serial])).toEqual([['action_play', 'A-serial']]);

    await click(body().querySelector<HTMLElement>('.movable-dialog__close'));
    expect(DeviceTask.states).toEqual([]);
    expect(calls.at(-1)).toEqual({ command: 'action_act', args: { serial: 'A-serial', actType: 2 } });
    expect([state.actionDevice, devices.current, store.status]).toEqual([null, null, 'waiting']);
  });

  it('offers no recording while its phone runs a task, and closes when its phone goes offline', async () => {
    const devices = phones(phone('A', 1));
    addSwipeTask({ action: 'up', time: [1000], count: 0, serials: ['A'] });
    const state = usePageState();
    state.actionDevice = devices.devices['A-serial'];
    await open(ActionRecordDialog);
    // A phone with a task shows no recording buttons; the swipe ends and they come back.
    expect(byTest('record-start')).toBeNull();
    resetAutoSwipe();
    await flushPromises();
    await click(byTest('record-start'));
    expect(useActionStore().status).toBe('start');

    devices.devices = { 'A-serial': { ...devices.devices['A-serial']!, status: 'offline' } };
    await flushPromises();
    expect(state.actionDevice).toBeNull();
    expect(useActionStore().status).toBe('waiting');
  });
});
