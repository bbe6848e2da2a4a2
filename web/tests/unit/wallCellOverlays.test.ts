// What a wall cell draws over its picture: the zoom and note buttons of a hovered cell, the task
// frame with its running dash and label, the swipe hand, and the badge that follows the pointer
// while several phones are selected.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { useDevicesStore, useDeviceDBStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { phoneTasks, type PhoneTask } from '@/wire/input';
import { advanceDash, DashRunner, dashPlace, frameGeometry, resetDashPlaces, saturated, swipeHand, taskLabel } from '@/components/wall/taskFrame';
import { resetZoomPosition, zoomPosition } from '@/components/wall/cellTools';
import { badgeBox, startFollowBadge } from '@/components/wall/followBadge';
import { resetBigScreen } from '@/components/wall/bigScreen';
import WallCell from '@/components/wall/WallCell.vue';
import TaskFrame from '@/components/wall/TaskFrame.vue';
import { LOT, phone } from './fixtures/wallPhones';


// The task record as the scheduler would report it, set directly.
const tasks = ref<Record<string, PhoneTask & Record<string, unknown>>>({});
const originalOf = phoneTasks.of;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setActivePinia(createPinia());
  resetZoomPosition();
  resetDashPlaces();
  resetBigScreen();
  tasks.value = {};
  phoneTasks.of = (key) => tasks.value[key];
});
afterEach(() => {
  phoneTasks.of = originalOf;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const mouse = (type: string, x: number, y: number) => new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true });

describe('hover buttons', () => {
  function cell(p: PagePhone) {
    useDeviceDBStore().init([]);
    const devices = useDevicesStore();
    devices.devices = { ...devices.devices, [p.serial]: p };
    const w = mount(WallCell, { props: { phone: p, group: '', pI: 0, rI: 0, lot: LOT }, attachTo: document.body });
    return { w, devices, state: usePageState() };
  }

  it('shows zoom and note only while hovered, and hides zoom for an offline phone or while phones are highlighted', async () => {
    const { w, state } = cell(phone(1));
    expect(w.find('.cell-zoom').exists()).toBe(false);
    await w.trigger('mouseenter');
    expect(w.find('.cell-zoom').exists()).toBe(true);
    expect(w.find('.cell-note').exists()).toBe(true);
    state.highlightDevices = ['s9'];
    await nextTick();
    expect(w.find('.cell-zoom').exists()).toBe(false);
    state.highlightDevices = [];
    state.smallRemark = false;
    await nextTick();
    expect(w.find('.cell-note').exists()).toBe(false);
    await w.trigger('mouseleave');
    expect(w.find('.cell-tools').exists()).toBe(false);
    w.unmount();

    const off = cell(phone(2, { status: 'offline' }));
    await off.w.trigger('mouseenter');
    expect(off.w.find('.cell-zoom').exists()).toBe(false);
  });

  it('a click on zoom opens the phone large and selects it, even with smooth control on; note toggles the phone in the notes', async () => {
    const { w, devices, state } = cell(phone(1));
    const { useSettingsStore } = await import('@/stores/settings');
    useSettingsStore().smoothControl = true;
    await w.trigger('mouseenter');
    const zoom = w.find('.cell-zoom').element;
    zoom.dispatchEvent(mouse('mousedown', 5, 100));
    document.dispatchEvent(mouse('mouseup', 6, 101));
    expect(devices.current?.serial).toBe('s1');
    expect(state.deviceCurrentPos).toEqual(['', 's1']);
    expect(devices.selectDevices.s1).toBeTruthy();

    const note = () => {
      w.find('.cell-note').element.dispatchEvent(mouse('mousedown', 5, 140));
      document.dispatchEvent(mouse('mouseup', 5, 140));
    };
    note();
    expect((state.remarkDevice as PagePhone[]).map((p) => p.serial)).toEqual(['s1']);
    note();
    expect(state.remarkDevice).toEqual([]);
  });

  it('dragging either button past 3 px moves both, kept between 10 and 90 percent and stored, and does not click', async () => {
    const { w, devices } = cell(phone(1));
    await w.trigger('mouseenter');
    const height = parseFloat((w.element as HTMLElement).style.height);
    w.find('.cell-note').element.dispatchEvent(mouse('mousedown', 5, 100));
    document.dispatchEvent(mouse('mousemove', 5, 100 + height * 0.2));
    document.dispatchEvent(mouse('mouseup', 5, 100 + height * 0.2));
    expect(zoomPosition().value).toBeCloseTo(30, 1);
    expect(JSON.parse(localStorage.getItem('miniScreenZoomPosition')!)).toBeCloseTo(30, 1);
    await nextTick();
    expect((w.find('.cell-tools').element as HTMLElement).style.top).toMatch(/^30(\.\d+)?%$/);
    expect(usePageState().remarkDevice).toEqual([]);

    w.find('.cell-zoom').element.dispatchEvent(mouse('mousedown', 5, 100));
    document.dispatchEvent(mouse('mousemove', 5, 100 + height * 5));
    document.dispatchEvent(mouse('mouseup', 5, 100 + height * 5));
    expect(zoomPosition().value).toBe(90);
    expect(devices.current).toBeFalsy();
    // A wobble of 3 px is still a click.
    w.find('.cell-note').element.dispatchEvent(mouse('mousedown', 5, 100));
    document.dispatchEvent(mouse('mousemove', 7, 102));
    document.dispatchEvent(mouse('mouseup', 7, 102));
    expect(zoomPosition().value).toBe(90);
    expect((usePageState().remarkDevice as PagePhone[]).length).toBe(1);
  });
});

describe('task frame', () => {
  it('measures the layer from the cell: 2.4 % of the larger side wider, corners, dash and line from the layer', () => {
    const g = frameGeometry(200, 432);
    expect([g.width, g.height, g.radius, g.dash, g.lineWidth]).toEqual([210, 442, 17, 88, 10]);
    const wide = frameGeometry(432, 200);
    expect([wide.width, wide.height]).toEqual([442, 210]);
  });

  it('moves the dash by 5 first, then by a 300th of the outline, wrapping at its end', () => {
    expect(advanceDash('a', 300)).toBe(5);
    expect(advanceDash('a', 300)).toBe(6);
    for (let i = 0; i < 298; i++) advanceDash('a', 300);
    expect(dashPlace('a')).toBeCloseTo(4, 6);
    expect(dashPlace('b')).toBe(0);
  });

  it('labels a planned task with its start time (flashing) and a running one with its rounds', () => {
    const at = new Date(2026, 11, 17, 9, 5).getTime();
    const action = { name: '签到' };
    expect(taskLabel({ taskType: 'action', isStart: false, action, startTime: at })).toEqual({ text: '签到 09:05', flashing: true });
    expect(taskLabel({ taskType: 'action', isStart: true, action, count: 2, total: 5 })).toEqual({ text: '签到 2/5', flashing: false });
    expect(taskLabel({ taskType: 'action', isStart: true, action, count: 2, total: Infinity })?.text).toBe('签到 2/∞');
    expect(taskLabel({ taskType: 'action', isStart: false, action })).toBeNull();
    expect(taskLabel({ taskType: 'action', isStart: false, isFinish: true, action, startTime: at })).toBeNull();
    expect(taskLabel({ taskType: 'autoTouch', isStart: true })).toBeNull();
    expect([saturated('#f1a667'), saturated('#ff0000')]).toEqual(['#ffa559', '#ff0000']);
  });

  it('turns the swipe hand for each way', () => {
    expect(
      ['up', 'down', 'left', 'right'].map((action) => swipeHand({ taskType: 'autoTouch', isStart: true, action })),
    ).toEqual(['none', 'rotate(180deg) scaleX(-1)', 'rotate(270deg) scaleX(-1)', 'rotate(90deg)']);
    expect(swipeHand({ taskType: 'action', isStart: true, action: 'up' })).toBeNull();
    expect(swipeHand(undefined)).toBeNull();
  });

  it('runs the dash 200 ms after the last start request, keeps its place across a stop and carries on', () => {
    const drawn: number[] = [];
    const runner = new DashRunner('p', () => frameGeometry(200, 432), (at) => drawn.push(at));
    runner.start();
    vi.advanceTimersByTime(150);
    runner.start();
    vi.advanceTimersByTime(150);
    expect(drawn).toEqual([]);
    vi.advanceTimersByTime(100);
    expect(drawn[0]).toBe(5);
    vi.advanceTimersByTime(500);
    runner.stop();
    const kept = dashPlace('p');
    expect(kept).toBeGreaterThan(5);
    const steps = drawn.length;
    vi.advanceTimersByTime(1000);
    expect(drawn.length).toBe(steps + 0);
    runner.start();
    vi.advanceTimersByTime(250);
    expect(drawn.at(-1)!).toBeGreaterThan(kept);
    runner.stop();
  });

  it('follows the phone’s task record: frame and label for an action task, the hand for a running swipe', async () => {
    const w = mount(TaskFrame, { props: { onlySerial: 's1', width: 200, height: 432, controllable: true } });
    expect(w.find('canvas').exists()).toBe(false);

    tasks.value = { s1: { taskType: 'action', isStart: false, action: { name: 'A' }, startTime: new Date(2026, 0, 1, 8, 30).getTime() } };
    await nextTick();
    const canvas = w.find('canvas.task-frame');
    expect([canvas.attributes('width'), canvas.attributes('height')]).toEqual(['210', '442']);
    expect(w.find('.task-label').text()).toBe('A 08:30');
    expect(w.find('.task-label').classes()).toContain('flashing');
    vi.advanceTimersByTime(1000);
    expect(dashPlace('s1')).toBe(0);

    tasks.value = { s1: { taskType: 'action', isStart: true, action: { name: 'A' }, count: 1, total: 3 } };
    await nextTick();
    expect(w.find('.task-label').text()).toBe('A 1/3');
    vi.advanceTimersByTime(1000);
    expect(dashPlace('s1')).toBeGreaterThan(0);

    await w.setProps({ controllable: false });
    expect(w.find('canvas').exists()).toBe(false);

    tasks.value = { s1: { taskType: 'autoTouch', isStart: true, action: 'left' } };
    await nextTick();
    expect(w.find('canvas').exists()).toBe(false);
    expect((w.find('.swipe-hand').element as HTMLElement).style.transform).toBe('rotate(270deg) scaleX(-1)');
    w.unmount();
  });
});

describe('selected-phones badge', () => {
  it('is sized by the count’s digits', () => {
    expect([2, 10, 100].map((n) => badgeBox(50, 60, n))).toEqual([
      { x: 50, y: 80, width: 56, height: 24 },
      { x: 50, y: 80, width: 66, height: 24 },
      { x: 50, y: 80, width: 76, height: 24 },
    ]);
  });

  it('follows the pointer while more than one phone is selected and the switch is on; a count change redraws 100 ms later', async () => {
    const count = ref(1);
    const on = ref(true);
    const stop = startFollowBadge(count, on);
    const layer = document.querySelector<HTMLCanvasElement>('canvas.follow-badge-layer')!;
    expect(layer.style.pointerEvents).toBe('none');
    document.dispatchEvent(mouse('mousemove', 100, 200));
    expect(layer.dataset.count).toBe('');
    count.value = 3;
    await nextTick();
    expect(layer.dataset.count).toBe('');
    vi.advanceTimersByTime(100);
    expect(layer.dataset.count).toBe('3');
    expect(layer.dataset.at).toBe('100,220');
    expect([layer.style.display, layer.style.width, layer.style.transform]).toEqual(['', '56px', 'translate(100px, 220px)']);
    document.dispatchEvent(mouse('mousemove', 300, 10));
    expect(layer.dataset.at).toBe('300,30');
    on.value = false;
    await nextTick();
    vi.advanceTimersByTime(100);
    expect([layer.dataset.count, layer.style.display]).toEqual(['', 'none']);
    stop();
    expect(document.querySelector('canvas.follow-badge-layer')).toBeNull();
  });
});
