// Binds the recorded actions, the scheduler, action tasks and automatic swipes to the page's
// stores, hangs their window objects and follows the phones that leave the page.
import { DeviceTask, bindScheduler } from './deviceTask';
import { ActionTask, actionTaskApi, bindActionTasks, type TaskPhone } from './actionTask';
import { bindActions, bindRecorder, useActionStore, type RecordedAction } from './actions';
import { phoneTasks } from '@/wire/input';
import { autoSwipeStore, bindAutoSwipe, openApiSwipe, removeSerials, taskTouchData } from './autoSwipe';
import { allTask, allTaskView, bindAllTask } from './allTask';
import { bindMenuTasks, type MenuTaskDeps } from './menuTasks';
import { useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { useSettingsStore } from '@/stores/settings';
import { invokeAny } from '@/native/invoke';
import { deviceBus, pageBus } from '@/utils/emitter';
import { ui } from '@/page/ui';
import { saveTextAsFile } from '@/page/files';
import { actionListTable } from '@/db/tables';
import type { Row } from '@/db/sqlite';
import { fill } from '@/components/slots';
import ActionRecordDialog from '@/components/automation/ActionRecordDialog.vue';
import ActionExecuteDialog from '@/components/automation/ActionExecuteDialog.vue';
import DeviceTaskListDialog from '@/components/automation/DeviceTaskListDialog.vue';
import AutoTouchDialog from '@/components/automation/AutoTouchDialog.vue';

declare global {
  interface Window {
    actionTask: typeof actionTaskApi;
    DeviceTask: typeof DeviceTask;
    ActionTask: typeof ActionTask;
  }
}

export function startTasks(): void {
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  const settings = useSettingsStore();
  const actions = useActionStore();

  const find = (key: string): PagePhone | undefined => devices.devices[key] ?? devices.deviceSerialMap[key];
  const onlySerialOf = (key: string) => find(key)?.onlySerial ?? db.deviceIpMap[key]?.onlySerial ?? key;
  const taskPhone = (key: string): TaskPhone | undefined => {
    const p = find(key);
    if (!p) return undefined;
    return { serial: p.serial, onlySerial: p.onlySerial ?? p.serial, width: Number(p.width) || 0, height: Number(p.height) || 0 };
  };

  bindScheduler({
    isKnownPhone: (onlySerial) => find(onlySerial) !== undefined || db.deviceAll[onlySerial] !== undefined,
    emit: (event, ...args) => pageBus.emit(event, ...args),
  });
  bindActionTasks({ phone: taskPhone, actions: () => actions.actionList, invoke: (command, args) => invokeAny(command, args) });
  bindAllTask(onlySerialOf);
  bindAutoSwipe({
    usableSerial: (onlySerial) => {
      const p = find(onlySerial);
      return p && p.status === 'online' && !p.close ? p.serial : undefined;
    },
    swipe: openApiSwipe,
  });

  const table = actionListTable();
  bindActions({
    writer: {
      insert: (rows: RecordedAction[]) => table.insert(rows as unknown as Row[]),
      delete: (ids) => table.delete(ids),
    },
    success: (text) => void ui.message.success(text),
    info: (text) => void ui.message.info(text),
    error: (text) => void ui.message.error(text),
    isPlaying: (action) => DeviceTask.states.some((s) => s.isStart && (s.action as { id?: unknown })?.id === action.id),
    saveFile: saveTextAsFile,
    suspended: () => {
      const saved = { randomDelay: settings.randomDelay, randomOffset: settings.randomOffset, delaySyncSwitch: settings.delaySyncSwitch };
      settings.randomDelay = false;
      settings.randomOffset = false;
      settings.delaySyncSwitch = false;
      return saved;
    },
    restore: (values) => Object.assign(settings, values),
  });
  table
    .get()
    .then((rows) => actions.load((rows ?? []) as unknown as RecordedAction[]))
    .catch((error: unknown) => console.error('actionList', error));

  // A phone that leaves the page leaves every task.
  const leave = (onlySerials: string[]) => {
    for (const onlySerial of onlySerials) {
      for (const state of DeviceTask.states.filter((s) => s.devices.includes(onlySerial))) DeviceTask.removeDevice(state.id, onlySerial);
    }
    removeSerials(onlySerials);
  };
  deviceBus.on('removeDevice', (serial: string) => leave([onlySerialOf(serial)]));
  deviceBus.on('removeOfflineDevices', (keys: string[]) => leave(keys.map(onlySerialOf)));

  // The phone menus' swipes, "停止滑屏" and "停止动作", and each phone's task type for the menus,
  // reboot and text distribution.
  const menuDeps: MenuTaskDeps = {
    onlySerialOf,
    current: () => devices.current,
    swipe: (name, serials, interval) => {
      const api = (window as unknown as { openApi?: Record<string, (s: string, i: number) => unknown> }).openApi;
      return api?.[name]?.(serials, interval);
    },
  };
  bindMenuTasks(pageBus, menuDeps);

  bindRecorder(actions);
  // The input path ignores a phone whose current task has started.
  phoneTasks.of = (onlySerial) => allTask.value[onlySerial] as ReturnType<typeof phoneTasks.of>;

  // The dialogs, each opened by its page-state flag.
  fill('homeDialogs', 'actionRecord', ActionRecordDialog);
  fill('homeDialogs', 'actionExecute', ActionExecuteDialog);
  fill('homeDialogs', 'deviceTaskList', DeviceTaskListDialog);
  fill('homeDialogs', 'autoTouchScreen', AutoTouchDialog);

  window.actionTask = actionTaskApi;
  window.DeviceTask = DeviceTask;
  window.ActionTask = ActionTask;
  window.storage.allTask = allTaskView;
  window.storage.taskTouchData = taskTouchData;
  window.storage.autoTouchStore = autoSwipeStore;
  window.storage.actionStore = actions;
}
