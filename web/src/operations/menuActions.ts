// What each phone-menu item does when clicked. The item table (./menuItems.ts) stays data; the
// page's stores and services arrive through `MenuDeps`, so each action can be driven alone.
import { h, type VNodeChild } from 'vue';
import { invokeAny } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { createPasteboardExport, setLock } from './controls';
import { debounced, screenshotFolder, screenshotToAlbums } from './screenshots';
import { getClock, operationSeams, type Phone } from './runner';
import type { MenuContext } from './menuItems';

export interface MenuDeps {
  // The selection (selected, online, shown phones, the current phone first).
  selection(): Phone[];
  // Opens a phone large (the tag group the menu was opened on passed along).
  setCurrent(phone: Phone | null, tagGroup?: unknown): void;
  // Sets a page-state flag that opens another feature's dialog or popover.
  setFlag(name: string, value: unknown): void;
  // The big screen's turn in degrees.
  rotate(by: number): void;
  recording(): boolean;
  restart(): Promise<unknown>;
  shotToDesktop(phone?: Phone): Promise<void>;
  // Finds a phone the device store knows, by serial.
  known(serial: string): Phone | undefined;
  message: {
    warning(text: string): void;
    loading?(text: string): { destroy(): void };
    success(content: string | (() => VNodeChild), options?: Record<string, unknown>): { destroy(): void } | void;
  };
  call?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
}

export interface ActionContext extends MenuContext {
  // Sets the item's locked state (the lock item's text follows it).
  setLocked(locked: boolean): void;
  // Marks the item loading (it then ignores clicks).
  setLoading(on: boolean): void;
  close(): void;
}

export type MenuAction = (ctx: ActionContext) => unknown;

const SWIPE_MIN_GAP_MS = 500;
const SWIPE_KIND: Record<string, string> = {
  mockUpTouch: 'mouseUpPull',
  mockDownTouch: 'mouseDownPull',
  mockLeftTouch: 'mouseLeftPull',
  mockRightTouch: 'mouseRightPull',
};

export function createMenuActions(deps: MenuDeps): Record<string, MenuAction> {
  const call = deps.call ?? invokeAny;
  let lastSwipe = -Infinity;
  // One message for quick clicks, with a button that opens the screenshot folder.
  const shotMessage = debounced(() => {
    const open = async () => {
      msg?.destroy();
      try {
        await call('plugin:shell|open', { path: await screenshotFolder(call) });
      } catch (error) {
        console.error('open screenshot folder', error);
      }
    };
    const msg = deps.message.success(
      () => h('span', [h('span', '截图并保存成功'), h('button', { type: 'button', class: 'shot-open-folder', onClick: open }, '打开目录')]),
      { duration: 5000, keepAliveOnHover: true },
    );
  });
  const exportPasteboards = createPasteboardExport({
    selection: deps.selection,
    known: deps.known,
    loading: (text) => deps.message.loading?.(text) ?? { destroy() {} },
    call,
  });
  const flag = (name: string, value: unknown = true): MenuAction => (ctx) => {
    ctx.close();
    deps.setFlag(name, value);
  };
  const swipe = (key: string): MenuAction => (ctx) => {
    ctx.close();
    const now = getClock().now();
    if (now - lastSwipe < SWIPE_MIN_GAP_MS) return;
    lastSwipe = now;
    const kind = SWIPE_KIND[key]!;
    const delay = operationSeams().delaySync(kind);
    pageBus.emit('menuSwipe', { direction: key, delay, phones: operationSeams().controlTargets() });
  };

  return {
    openScreen: (ctx) => {
      ctx.close();
      if (deps.recording()) {
        deps.message.warning('该设备正在录制动作，禁止切换大屏操作。');
        return;
      }
      deps.setCurrent(ctx.phone, ctx.tagGroup);
    },
    changeSort: (ctx) => pageBus.emit('changeSort', ctx.phone),
    changeName: (ctx) => pageBus.emit('changeName', ctx.phone),
    moveTag: (ctx) => pageBus.emit('moveTag', ctx.phone),
    moveOutTag: (ctx) => {
      ctx.close();
      pageBus.emit('moveOutTag', { phone: ctx.phone, tag: ctx.tagGroup });
    },
    removeDevice: (ctx) => {
      ctx.close();
      pageBus.emit('removeOfflineDevice', ctx.phone);
    },
    pasteText: flag('pasteText'),
    quickReply: flag('showQuickReply'),
    batchInput: flag('showBatchInput'),
    batchFile: flag('showBatchFile'),
    deviceTaskList: flag('deviceTaskListDialog'),
    actionExecute: flag('showActionExecuteDialog'),
    actionRecord: (ctx) => {
      ctx.close();
      deps.setFlag('actionDevice', ctx.phone);
    },
    autoTouch: (ctx) => {
      ctx.close();
      if (ctx.taskType === 'autoTouch') pageBus.emit('stopAutoTouch', deps.selection());
      else deps.setFlag('showAutoTouchScreen', true);
    },
    actionStopPlay: (ctx) => {
      ctx.close();
      pageBus.emit('removeDeviceTask', deps.selection());
    },
    iphoneLockScreen: (ctx) => {
      ctx.close();
      const serials = deps.selection().map((p) => p.serial);
      setLock(serials, ctx.locked ? 2 : 1, call);
      ctx.setLocked(!ctx.locked);
    },
    restart: (ctx) => {
      ctx.close();
      return deps.restart();
    },
    installIPA: (ctx) => {
      ctx.close();
      pageBus.emit('openInstall', 'apk');
    },
    pushFile: (ctx) => {
      ctx.close();
      pageBus.emit('openInstall', 'file');
    },
    exportClipboard: async (ctx) => {
      if (window.getSelection?.()?.toString()) return;
      ctx.close();
      await exportPasteboards({
        type: 'array',
        onOk: (rows, phones) => deps.setFlag('showClipboard', { rows, count: phones.length }),
      });
    },
    screenShot: (ctx) => {
      ctx.setLoading(true);
      const targets = operationSeams().controlTargets();
      if (targets.length) for (const phone of targets) void deps.shotToDesktop(phone);
      else void deps.shotToDesktop();
      ctx.setLoading(false);
      ctx.close();
      shotMessage();
    },
    screenShotPhone: async (ctx) => {
      ctx.setLoading(true);
      const any = await screenshotToAlbums(call);
      ctx.setLoading(false);
      if (!any) return;
      ctx.close();
      deps.message.success('截图并保存成功');
    },
    rotateLeft: () => deps.rotate(-90),
    rotate: () => deps.rotate(90),
    currentPrev: (ctx) => {
      ctx.close();
      pageBus.emit('ctrlDirectionRun', 4);
    },
    currentNext: (ctx) => {
      ctx.close();
      pageBus.emit('ctrlDirectionRun', 2);
    },
    mockUpTouch: swipe('mockUpTouch'),
    mockDownTouch: swipe('mockDownTouch'),
    mockLeftTouch: swipe('mockLeftTouch'),
    mockRightTouch: swipe('mockRightTouch'),
  };
}
