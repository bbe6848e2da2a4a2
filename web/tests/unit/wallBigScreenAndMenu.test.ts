// The big screen's quarter turns and the box following them, centring the opened cell, where the
// hidden text field goes (big screen, hovered cell, nothing driven), and the phone menu a right
// click on a cell opens — with the place that the menu's "open large" uses.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { useDevicesStore, useDeviceDBStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { useSettingsStore } from '@/stores/settings';
import { pageBus } from '@/utils/emitter';
import { bigFrameLandscape, openFromCell, resetBigScreen, rotateBigScreen, setCurrent, toggleBigOrientation } from '@/components/wall/bigScreen';
import { bigScreenSpot, viewReleaseReporter } from '@/components/wall/hiddenInput';
import { cellGroup, openCellMenu } from '@/components/wall/cellMenu';
import { menuActions } from '@/components/menu/menuDeps';
import BigScreen from '@/components/wall/BigScreen.vue';
import WallCell from '@/components/wall/WallCell.vue';
import ScreenWall from '@/components/wall/ScreenWall.vue';
import { FakeIntersection } from './fixtures/fakeIntersection';
import { LOT, phone } from './fixtures/wallPhones';

const rect = (left: number, top: number, w: number, h: number) =>
  ({ left, top, width: w, height: h, right: left + w, bottom: top + h, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
const mouse = (type: string, x: number, y: number, init: MouseEventInit = {}) =>
  new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, ...init });

let field: HTMLTextAreaElement;
let devices: ReturnType<typeof useDevicesStore>;
let restoreIntersection = () => {};

beforeEach(() => {
  vi.useFakeTimers();
  restoreIntersection = FakeIntersection.install(true);
  localStorage.clear();
  setActivePinia(createPinia());
  resetBigScreen();
  useDeviceDBStore().init([]);
  devices = useDevicesStore();
  devices.devices = { s1: phone(1), s2: phone(2), s3: phone(3, { share: 1 }), w: phone(9, { serial: 'w', onlySerial: 'w', width: 844, height: 390 }) };
  (window as unknown as { tools: Record<string, unknown> }).tools ??= {};
  field = document.createElement('textarea');
  field.id = 'globalDeviceInput';
  document.body.appendChild(field);
  Object.defineProperty(window, 'innerWidth', { value: 1600, configurable: true });
  Object.defineProperty(window, 'innerHeight', { value: 1000, configurable: true });
});
afterEach(() => {
  restoreIntersection();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('big screen rotation', () => {
  it('menu items add or take a quarter and raise "rotateCalc"; the side toggle turns a landscape frame forward, a portrait one back', () => {
    const state = usePageState();
    const calc = vi.fn();
    const off = pageBus.on('rotateCalc', calc);
    setCurrent(devices.devices.s1!);
    rotateBigScreen(-90);
    expect([state.screenRotate, calc.mock.calls.length]).toEqual([-90, 1]);
    // portrait phone turned a quarter: the frame is landscape
    expect(bigFrameLandscape()).toBe(true);
    toggleBigOrientation();
    expect(state.screenRotate).toBe(0);
    toggleBigOrientation();
    expect(state.screenRotate).toBe(-90);
    setCurrent(devices.devices.w!);
    state.screenRotate = 0;
    expect(bigFrameLandscape()).toBe(true);
    toggleBigOrientation();
    expect(state.screenRotate).toBe(90);
    expect(calc).toHaveBeenCalledTimes(4);
    off();
  });

  it('the box raises "rotateDevice" and moves its left edge by the picture’s height less its width, kept on screen', async () => {
    const state = usePageState();
    localStorage.setItem('asyncPosition', JSON.stringify({ x: 800, y: 60 }));
    setCurrent(devices.devices.s1!);
    const w = mount(BigScreen, { attachTo: document.body, global: { stubs: { DeviceMenu: true, ScreenView: true } } });
    await nextTick();
    const left = () => parseFloat((w.find('.big-screen').element as HTMLElement).style.left);
    const turned = vi.fn();
    const off = pageBus.on('rotateDevice', turned);
    // 390 × 844 at screen.size 9: the picture is 426 × 920, so the edge moves by 494
    for (const [by, want] of [
      [90, 800 - 494],
      [90, 800],
      [-270, 800 - 494],
    ] as const) {
      rotateBigScreen(by);
      await nextTick();
      await nextTick();
      expect(left()).toBe(want);
    }
    expect(turned).toHaveBeenCalledTimes(3);
    expect(JSON.parse(localStorage.getItem('asyncPosition')!).x).toBe(800 - 494);
    // near the left edge the box stays 8 px inside the window
    state.screenRotate = 0;
    rotateBigScreen(90);
    await nextTick();
    await nextTick();
    expect(left()).toBe(8);
    off();
    w.unmount();
  });

  it('puts the hidden field 60 px above the box’s corner (10 px inside when fixed), again when the pointer enters the picture', async () => {
    expect(bigScreenSpot({ left: 300, top: 100 }, false)).toEqual({ x: 300, y: 40 });
    expect(bigScreenSpot({ left: 300, top: 10 }, true)).toEqual({ x: 310, y: 20 });
    setCurrent(devices.devices.s1!);
    const w = mount(BigScreen, { attachTo: document.body, global: { stubs: { DeviceMenu: true, ScreenView: true } } });
    await nextTick();
    const box = w.find('.big-screen').element as HTMLElement;
    box.getBoundingClientRect = () => rect(parseFloat(box.style.left) || 1200, parseFloat(box.style.top) || 10, 426, 940);
    useSettingsStore().fixedScreen = true;
    await nextTick();
    await nextTick();
    expect([field.style.left, field.style.top, document.activeElement === field]).toEqual(['1210px', '20px', true]);
    useSettingsStore().fixedScreen = false;
    await nextTick();
    await nextTick();
    const at = [field.style.left, field.style.top];
    field.style.left = '5px';
    await w.find('.big-frame').trigger('mouseenter');
    expect([field.style.left, field.style.top]).toEqual(at);
    w.unmount();
  });
});

describe('hovered cell and the hidden field', () => {
  it('with smooth control on the field goes 10 px right of the cell and 60 px above it; leaving with nothing open parks it', async () => {
    const settings = useSettingsStore();
    settings.smoothControl = true;
    const w = mount(WallCell, { props: { phone: devices.devices.s1!, group: 'g', pI: 0, rI: 0, lot: LOT }, attachTo: document.body });
    (w.element as HTMLElement).getBoundingClientRect = () => rect(200, 300, 210, 442);
    await w.trigger('mouseenter');
    expect([field.style.left, field.style.top, field.readOnly, document.activeElement === field]).toEqual(['210px', '240px', false, true]);
    await w.trigger('mouseleave');
    expect([field.style.left, field.style.top, field.readOnly, document.activeElement === field]).toEqual(['0px', '0px', true, false]);

    // Without smooth control the field stays where it is, and is focused only with a phone open.
    settings.smoothControl = false;
    setCurrent(devices.devices.s2!);
    field.style.left = '77px';
    await w.trigger('mouseenter');
    expect([field.style.left, document.activeElement === field]).toEqual(['77px', true]);
    await w.trigger('mouseleave');
    expect(field.style.left).toBe('77px');
    w.unmount();
  });
  it('a burst of releases on a view reports only the last one, 100 ms after it and 10 px below the pointer', () => {
    vi.useFakeTimers();
    try {
      const seen: unknown[] = [];
      const releases = viewReleaseReporter((at) => seen.push(at));
      releases.release({ clientX: 5, clientY: 5 }, 'smail');
      vi.advanceTimersByTime(60);
      releases.release({ clientX: 300, clientY: 400 }, 'big');
      vi.advanceTimersByTime(99);
      expect(seen).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(seen).toEqual([{ x: 300, y: 410, mode: 'big' }]);
      releases.release({ clientX: 1, clientY: 1 }, 'big');
      releases.cancel();
      vi.advanceTimersByTime(200);
      expect(seen).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('phone menu of a cell', () => {
  it('selects the phone (alone unless Ctrl), drops shared-out phones unless the phone is one, and opens in the layout’s mode', () => {
    const state = usePageState();
    const settings = useSettingsStore();
    devices.setSelectDevice([devices.devices.s2!, devices.devices.s3!]);
    openCellMenu(devices.devices.s1!, mouse('mouseup', 40, 50, { ctrlKey: true }), 'g');
    expect(Object.keys(devices.selectDevices).sort()).toEqual(['s1', 's2']);
    expect([state.show_device_menu, (state.rightClickDevice as PagePhone).serial, state.menuType, state.screen.x]).toEqual([true, 's1', 'home', 40]);

    settings.layoutMethon = 'tag';
    devices.setSelectDevice([devices.devices.s3!]);
    openCellMenu(devices.devices.s3!, mouse('mouseup', 0, 0), 'g');
    expect(Object.keys(devices.selectDevices).sort()).toEqual(['s1', 's2', 's3']);
    expect(state.menuType).toBe('group');
    openCellMenu(devices.devices.s1!, mouse('mouseup', 0, 0), 'g');
    expect(Object.keys(devices.selectDevices).sort()).toEqual(['s1', 's2']);
  });

  it('reads the group from the cell’s key', () => {
    const cell = document.createElement('div');
    cell.className = 'areaSelectItem';
    Object.assign(cell.dataset, { key: 'A-B-s1', onlySerial: 's1' });
    const inner = document.createElement('span');
    cell.appendChild(inner);
    expect([cellGroup(inner), cellGroup(document.body)]).toEqual(['A-B', null]);
  });

  it('"open large" opens the right-clicked phone at its cell’s place and keeps the phone open before selected', () => {
    const state = usePageState();
    // s2 was selected only by being opened: a double click elsewhere would deselect it again
    openFromCell(devices.devices.s2!, 'g');
    openCellMenu(devices.devices.s1!, mouse('mouseup', 0, 0, { ctrlKey: true }), 'tagA');
    menuActions().openScreen!({ phone: devices.devices.s1!, tagGroup: undefined, close: () => {} } as never);
    expect(devices.current?.serial).toBe('s1');
    expect(state.deviceCurrentPos).toEqual(['tagA', 's1']);
    expect(devices.selectDevices.s2).toBeTruthy();
    expect(devices.devices.s2!.hide).toBe(false);
  });

  it('a short right click on a cell opens the menu on release, a press held over 300 ms does not; a right click on the empty wall closes the big screen', async () => {
    const state = usePageState();
    useDeviceDBStore().init(Object.values(devices.devices));
    const w = mount(ScreenWall, { attachTo: document.body });
    vi.advanceTimersByTime(600);
    await nextTick();
    const cell = w.find('.areaSelectItem[data-only-serial="s1"]').element;
    const right = { button: 2, buttons: 2 };
    cell.dispatchEvent(mouse('mousedown', 10, 10, right));
    vi.advanceTimersByTime(400);
    cell.dispatchEvent(mouse('mouseup', 10, 10, right));
    expect(state.show_device_menu).toBe(false);
    cell.dispatchEvent(mouse('mousedown', 10, 10, right));
    vi.advanceTimersByTime(200);
    cell.dispatchEvent(mouse('mouseup', 10, 10, right));
    expect([state.show_device_menu, (state.rightClickDevice as PagePhone | null)?.serial]).toEqual([true, 's1']);

    setCurrent(devices.devices.s2!);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    cell.dispatchEvent(menu);
    expect([menu.defaultPrevented, devices.current?.serial]).toEqual([true, 's2']);
    w.element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(devices.current).toBeNull();
    w.unmount();
  });

  it('opening from a cell with the big screen fixed centres the cell 500 ms later', async () => {
    const state = usePageState();
    const settings = useSettingsStore();
    const w = mount(ScreenWall, { attachTo: document.body });
    const scrolls: ScrollToOptions[] = [];
    (w.element as HTMLElement).scrollBy = ((o: ScrollToOptions) => scrolls.push(o)) as never;
    const cell = document.createElement('div');
    cell.getBoundingClientRect = () => rect(100, 1500, 200, 400);
    document.body.appendChild(cell);
    state.bigScrollToCenterEl = cell;
    pageBus.emit('bigScreenPosition');
    vi.advanceTimersByTime(600);
    expect(scrolls).toEqual([]);
    settings.fixedScreen = true;
    pageBus.emit('bigScreenPosition');
    vi.advanceTimersByTime(499);
    expect(scrolls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(scrolls).toEqual([{ left: 200 - 800, top: 1700 - 500, behavior: 'smooth' }]);
    w.unmount();
  });
});
