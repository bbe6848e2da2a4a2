// Binds the text path, the quick replies and the key combinations to the page: the phone text
// field, the page's key and focus events, the page events that carry texts and replies, and the
// window paths the Open API names.
import { markRaw, reactive, watch } from 'vue';
import { t } from '@/i18n';
import { invokeAny, errorText } from '@/native/invoke';
import { readClipboardText, writeClipboardText } from '@/native/shell';
import { ui } from '@/page/ui';
import { useBrandStorage } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import { temps, type PagePhone, type useDevicesStore } from '@/stores/devices';
import type { useSettingsStore } from '@/stores/settings';
import type { usePageState } from '@/stores/pageState';
import type { PageTables } from '@/db';
import type { Phone } from '@/operations/runner';
import {
  controlledPhone,
  deviceControlMap,
  getAllSelectDevices,
  hasRandomDelay,
  isStaggered,
  phoneTasks,
  runsStartedAction,
  sendComposedText,
  staggerDelay,
} from '@/wire/input';
import { sendControlEvent } from '@/wire/channel';
import { QuickReplyStore, type QuickReply, type ReplyGroup, type ReplyTable } from './quickReplies';
import { DEFAULT_ENTER_WAIT_MS, ENTER_WAIT_KEY, globalClipboardRows, TextPath } from './textPath';
import { replyRowName, ShortcutRegistry, writableFocused, type ShortcutRow } from './shortcuts';
import { linkedCtrlState, setSmoothControl } from './controlPanel';
import { fill } from '@/components/slots';
import { viewReleaseReporter } from '@/components/wall/hiddenInput';
import PasteTextDialog from '@/components/text/PasteTextDialog.vue';
import QuickReplyDialog from '@/components/text/QuickReplyDialog.vue';
import PanelButtons from '@/components/text/PanelButtons.vue';
import ShortcutSettings from '@/components/text/ShortcutSettings.vue';
import ShortcutOverview from '@/components/text/ShortcutOverview.vue';
import QuickReplySide from '@/components/text/QuickReplySide.vue';
import QuickReplyFloat from '@/components/text/QuickReplyFloat.vue';

export interface TextParts {
  store: QuickReplyStore;
  registry: ShortcutRegistry;
  path: TextPath;
  field: HTMLTextAreaElement;
}

let parts: TextParts | null = null;
export const textParts = (): TextParts | null => parts;

const keyOf = (p: { onlySerial?: string; serial: string }) => p.onlySerial ?? p.serial;

export function startText(
  tables: PageTables,
  devices: ReturnType<typeof useDevicesStore>,
  settings: ReturnType<typeof useSettingsStore>,
  state: ReturnType<typeof usePageState>,
): TextParts {
  const checked = useBrandStorage<number>('quickReplyCheckGroupId', 0);
  const delayTime = useBrandStorage<[number, number]>('delayTime', [200, 2000]);

  let registry!: ShortcutRegistry;
  const store = reactive(
    // Tables and hooks stay raw: the store's proxy must not unwrap the checked id's ref.
    new QuickReplyStore(
      markRaw(tables.quickReplyGroup) as unknown as ReplyTable<ReplyGroup>,
      markRaw(tables.quickReply) as unknown as ReplyTable<QuickReply>,
      markRaw({
        warn: (_kind: 'groupMax', len: number) => ui.message.error(t('quickReply.form.groupMaxLenErr', { len })),
        boundCombos: () => registry?.boundCombos() ?? [],
        checked,
        changed: () => registry?.setReplyRows(replyRows()),
      }),
    ),
  ) as QuickReplyStore;

  const replyRows = (): ShortcutRow[] =>
    store.list.map((r) => ({
      type: 'row',
      name: replyRowName(r.id),
      title: `${t('quickReply.title')} - ${r.keyword}`,
      key: r.shortcut ? r.shortcut.split('+') : [],
      edit: true,
      show: false,
      handler: () => pageBus.emit('quickReply', r),
    }));

  const path = new TextPath({
    selected: () => devices.selectAll as Phone[],
    controlPhone: () => controlledPhone() as Phone | null,
    targets: () => getAllSelectDevices() as Phone[],
    // The wall draws no small view for the big screen's phone; its big view counts instead.
    hasSmallView: (serial) => deviceControlMap.has(`${serial}-smail`) || deviceControlMap.has(`${serial}-big`),
    runsStartedAction: (p) => runsStartedAction(p),
    taskRunning: (p) => {
      const task = phoneTasks.of(keyOf(p));
      return Boolean(task && task.isStart !== false);
    },
    flags: (p) => (temps[keyOf(p)] ??= {}),
    call: invokeAny,
    emit: (name, payload) => pageBus.emit(name, payload),
    tooLong: () => ui.message.warning(t('pasteText.limitPrompt')),
    openPasteDialog: () => (state.pasteText = true),
    sendComposed: (bytes, text) => void sendComposedText(bytes, text),
    sendText: (phone, bytes) => sendControlEvent(phone.serial, bytes, { delay: 0 }),
    quickReplyDelay: () => ({ staggerMs: isStaggered('quickReply') ? staggerDelay(1) : 0, random: hasRandomDelay('quickReply'), range: delayTime.value }),
    enterWait: () => {
      const v = Number(localStorage.getItem(ENTER_WAIT_KEY));
      return Number.isFinite(v) && localStorage.getItem(ENTER_WAIT_KEY) !== null ? v : DEFAULT_ENTER_WAIT_MS;
    },
    textSelected: () => (window.getSelection()?.toString() ?? '') !== '',
    listShown: () => state.tagType === 'local' || state.tagType === 'cloud',
    writeClipboard: (text) => writeClipboardText(text),
  });

  // The smooth-control switch and "Ctrl选中" live in two stores.
  const ctrlState = linkedCtrlState(settings, state);

  registry = reactive(
    new ShortcutRegistry({
    storage: localStorage,
    replyRows,
    warn: (title) => ui.message.warning(t('shortcut.msg.occupation', { name: t(title) })),
    mayAct: () => document.hasFocus() && !writableFocused(document.activeElement),
    actions: {
      smallControl: () => {
        setSmoothControl(ctrlState, !ctrlState.smoothControl, localStorage);
        pageBus.emit('syncCtrlSelect');
      },
      mockCtrlV: () => {
        const row = registry.find('mockCtrlV');
        if (!row || row.key.join('+') === 'ctrl+v') return;
        readClipboardText()
          .then((text) => {
            if (typeof text === 'string' && text) return path.deliver(text, true);
          })
          .catch((error: unknown) => console.warn('read_text', errorText(error)));
      },
      quickReplyVisible: () => (state.showQuickReply = !state.showQuickReply),
      openSetting: () => (state.show_setting = !state.show_setting),
      deviceRemarkOpen: () => {
        const shown = state.remarkDevice as PagePhone[];
        const have = new Set(shown.map(keyOf));
        state.remarkDevice = [...shown, ...(devices.selectAll as PagePhone[]).filter((p) => !have.has(keyOf(p)))];
      },
      deviceRemarkClose: () => (state.remarkDevice = []),
      cancelAllSelect: () => {
        const cur = devices.current;
        devices.removeSelectDevice((devices.selectAllList as PagePhone[]).filter((p) => !cur || keyOf(p) !== keyOf(cur)));
      },
    },
    }),
  ) as ShortcutRegistry;
  registry.load();

  pageBus.on('quickReplyGroup:init', (group: ReplyGroup) => store.groupCreated(group));
  Promise.all([tables.quickReplyGroup.started, tables.quickReply.started])
    .then(() => store.load())
    .catch((error: unknown) => console.error('quick replies', errorText(error)));

  // The phone text field.
  const field = document.createElement('textarea');
  field.id = 'globalDeviceInput';
  field.setAttribute('data-testid', 'phone-text-field');
  Object.assign(field.style, {
    position: 'fixed',
    left: '0px',
    top: '0px',
    height: '32px',
    width: '200px',
    background: 'transparent',
    caretColor: 'transparent',
    color: 'transparent',
    border: 'none',
    outline: 'none',
    resize: 'none',
    pointerEvents: 'none',
    zIndex: '1',
    overflow: 'hidden',
  } satisfies Partial<CSSStyleDeclaration>);
  document.body.appendChild(field);
  const driven = () => Boolean(devices.current) || Boolean(settings.smoothControl);
  watch(driven, (on) => (field.readOnly = !on), { immediate: true });
  const clear = () => (field.value = '');
  field.addEventListener('input', (e) => {
    if ((e as InputEvent).isComposing || path.composing) return;
    pageBus.emit('inputKeyboardWatch', field.value);
  });
  field.addEventListener('compositionstart', () => (path.composing = true));
  field.addEventListener('compositionend', () => {
    path.composing = false;
    pageBus.emit('inputKeyboardWatch', field.value);
  });
  field.addEventListener('blur', () => (path.composing = false));
  pageBus.on('inputKeyboardWatch', (input: string | { text: string; forciblyChina?: boolean }) => void path.onText(input, clear));
  pageBus.on('deviceMouseup', ({ x, y, mode }: { x: number; y: number; mode?: string }) => {
    if (mode === 'smail' && !settings.smoothControl) return;
    field.style.left = `${x}px`;
    field.style.top = `${y}px`;
    setTimeout(() => field.focus({ preventScroll: true }));
  });
  // A press released on a phone's view puts the field there, so typed text follows the pointer.
  const releases = viewReleaseReporter((at) => pageBus.emit('deviceMouseup', at));
  document.addEventListener('mouseup', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    const big = target?.closest('.big-screen');
    if (!big && !target?.closest('.areaSelectItem')) return;
    releases.release(e, big ? 'big' : 'smail');
  });
  // The controllers' map is not reactive: look for the first one now and then.
  const firstController = setInterval(() => {
    if (!deviceControlMap.size) return;
    clearInterval(firstController);
    setTimeout(() => field.focus({ preventScroll: true }), 1000);
  }, 200);

  // Key presses: the text path watches them all; combinations act when allowed.
  document.addEventListener('keydown', (e) => {
    path.keyDown(e);
    registry.handle(e);
  });
  window.addEventListener('focus', () => path.focusChanged());
  window.addEventListener('blur', () => path.focusChanged());

  pageBus.on('quickReply', (reply?: QuickReply) => void path.sendQuickReply(reply?.content));

  window.globalClipboard = {
    get: (serials?: unknown) =>
      globalClipboardRows(
        serials,
        (key) => (devices.deviceList as PagePhone[]).find((p) => p.serial === key || p.onlySerial === key) as Phone | undefined,
        () => devices.selectAll as Phone[],
      ),
  };
  window.tools.quickReplyStore = store;
  window.tools.shortcutOptionsFind = (name: string) => registry.find(name);

  parts = { store, registry, path, field };
  fill('homeDialogs', 'pasteText', PasteTextDialog);
  fill('homeDialogs', 'quickReply', QuickReplyDialog);
  fill('homeDialogs', 'quickReplyFloat', QuickReplyFloat, () => Boolean(state.quickReplyFloat));
  fill('sidebar', 'quickReplySide', QuickReplySide, () => Boolean(state.quickReplyFixed));
  fill('panelSetting', 'operations', PanelButtons);
  fill('settingShortcuts', 'shortcutInputs', ShortcutSettings);
  fill('app', 'shortcutOverview', ShortcutOverview);
  return parts;
}

declare global {
  interface Window {
    globalClipboard: { get: (serials?: unknown) => Promise<unknown> };
  }
}

