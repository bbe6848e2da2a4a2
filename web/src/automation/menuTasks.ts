// What the phone menus and the other operations ask of the automation: a phone's current task type
// (menus, reboot and text distribution leave busy phones alone), the menu's four swipes, "停止滑屏"
// and "停止动作". The menus raise page events and read `window.tools.deviceTaskType`, so neither
// side imports the other.
import type { Emitter } from '@/utils/emitter';
import { allTask } from './allTask';
import { DeviceTask } from './deviceTask';
import { removeSerials } from './autoSwipe';

export interface TaskPhoneRef {
  serial: string;
  onlySerial?: string;
  status?: string;
  hide?: boolean;
  close?: boolean;
}

export interface MenuTaskDeps {
  // A phone's onlySerial from its serial (the task state names phones by onlySerial).
  onlySerialOf(serial: string): string;
  // The phone opened large, if any.
  current(): TaskPhoneRef | null | undefined;
  // window.openApi's swipe function by name ("mockSwipeUp" …).
  swipe(name: string, serials: string, interval: number): unknown;
}

const keyOf = (deps: MenuTaskDeps, p: TaskPhoneRef) => p.onlySerial ?? deps.onlySerialOf(p.serial);
const usable = (p: TaskPhoneRef | null | undefined): p is TaskPhoneRef =>
  Boolean(p && p.status === 'online' && !p.hide && !p.close);

const MENU_SWIPES: Record<string, string> = {
  mockUpTouch: 'mockSwipeUp',
  mockDownTouch: 'mockSwipeDown',
  mockLeftTouch: 'mockSwipeLeft',
  mockRightTouch: 'mockSwipeRight',
};

// The type of the phone's current task ("action", "autoJs", "autoTouch"), or undefined. Read inside
// a computed it follows the tasks as they change.
export function taskTypeOf(deps: MenuTaskDeps, phone: TaskPhoneRef | null | undefined): string | undefined {
  if (!phone?.serial && !phone?.onlySerial) return undefined;
  const type = allTask.value[keyOf(deps, phone)]?.taskType;
  return typeof type === 'string' && type ? type : undefined;
}

export function bindMenuTasks(bus: Emitter, deps: MenuTaskDeps): void {
  const tools = ((window as unknown as { tools?: Record<string, unknown> }).tools ??= {});
  tools.deviceTaskType = (phone: TaskPhoneRef) => taskTypeOf(deps, phone);

  // A swipe item: the control targets, staggered by the delay-sync interval when it is on. The menu
  // has closed by the time it asks for them, and a closed menu leaves no control targets without a
  // big screen; an empty list then lets the swipe take the phones the menu's operations act on (the
  // local platform's, taken when the menu opened).
  bus.on('menuSwipe', (e: { direction?: string; delay?: number; phones?: TaskPhoneRef[] } = {}) => {
    const name = MENU_SWIPES[String(e.direction)];
    if (!name) return void console.error('menuSwipe: unknown direction', e.direction);
    const serials = (e.phones ?? []).map((p) => p.serial).filter(Boolean);
    return deps.swipe(name, serials.join(','), Number(e.delay) || 0);
  });

  // "停止滑屏": the selected phones and the current phone leave their swipe tasks.
  bus.on('stopAutoTouch', (phones: TaskPhoneRef[] = []) => {
    const list = [...phones, deps.current()].filter((p): p is TaskPhoneRef => Boolean(p?.serial || p?.onlySerial));
    removeSerials([...new Set(list.map((p) => keyOf(deps, p)))]);
  });

  // "停止动作": every selected, available phone leaves its current scheduler task, which stops its
  // replay on that phone; a task left without phones ends.
  bus.on('removeDeviceTask', (phones: TaskPhoneRef[] = []) => {
    const current = DeviceTask.deviceAllTaskMap();
    for (const phone of phones.filter(usable)) {
      const onlySerial = keyOf(deps, phone);
      const state = current[onlySerial];
      if (state) DeviceTask.removeDevice(state.id, onlySerial);
    }
  });
}
