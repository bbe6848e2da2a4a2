// Places of the screens that later features fill, in the order in which they appear. A place
// without a component shows nothing; a feature fills its place by setting `component` (and
// `when`, for entries shown only while a condition holds).
//
//   fill('sidebar', 'account', AccountEntry);
import { markRaw, shallowReactive, type Component } from 'vue';

export interface SlotEntry {
  name: string;
  component?: Component;
  // Shown only while this holds (besides having a component).
  when?: () => boolean;
  // For dialogs opened by a flag: the flag's name in the page state or the settings store.
  flag?: string;
}

const entry = (name: string, flag?: string): SlotEntry => ({ name, flag });

export const slots = {
  // Inside the root component, after the screens.
  app: shallowReactive([entry('updateDialog'), entry('shortcutOverview')]),
  // The side bar below the count of selected phones.
  sidebar: shallowReactive([
    entry('installQueue'),
    entry('account'),
    entry('notices'),
    entry('tickets'),
    entry('aiCustomer'),
    entry('updateHint'),
  ]),
  // The control panel: the user area, the groups, common operations and stream sliders of the
  // "setting" tab, the banner at its bottom, and the "version" tab.
  panelUser: shallowReactive([entry('user')]),
  panelSetting: shallowReactive([entry('groups'), entry('operations'), entry('regulator'), entry('banner')]),
  panelVersion: shallowReactive([entry('version')]),
  // The device area: the wall of phone screens and the big screen, and the welcome view's
  // contacts of the maker's own brands.
  deviceArea: shallowReactive([entry('wall'), entry('bigScreen')]),
  welcome: shallowReactive([entry('contacts')]),
  // The settings dialog's shortcut inputs.
  settingShortcuts: shallowReactive([entry('shortcutInputs')]),
  // Dialogs and panels over the home screen, each opened by its flag.
  homeDialogs: shallowReactive([
    entry('deviceMenu', 'show_device_menu'),
    entry('installQueue', 'apk.show'),
    entry('fileTransfer', 'transferFile.show'),
    entry('fileViews', 'showFileViews'),
    entry('systemDiagnose', 'showSystemDiagnose'),
    entry('changeDeviceInfo', 'showChangeDeviceInfo'),
    entry('remarkDevice', 'remarkDevice'),
    entry('quickReply', 'showQuickReply'),
    entry('quickReplyFloat', 'quickReplyFloat'),
    entry('clipboard', 'showClipboard'),
    entry('batchInput', 'showBatchInput'),
    entry('actionRecord', 'actionDevice'),
    entry('actionExecute', 'showActionExecuteDialog'),
    entry('deviceTaskList', 'deviceTaskListDialog'),
    entry('autoTouchScreen', 'showAutoTouchScreen'),
    entry('pasteText', 'pasteText'),
    entry('batchFile', 'showBatchFile'),
    entry('mirrorName', 'showMirrorNameDialog'),
    entry('autoAirplay', 'autoAirplayDialog'),
    entry('account', 'showLogin'),
    entry('tickets', 'showMyFeedbackModal'),
    entry('notices', 'notion'),
    entry('otherProducts'),
  ]),
};

export type SlotPlace = keyof typeof slots;

export function fill(place: SlotPlace, name: string, component: Component, when?: () => boolean): void {
  const list = slots[place];
  const at = list.findIndex((e) => e.name === name);
  const next = { ...(at >= 0 ? list[at] : { name }), component: markRaw(component), when };
  if (at >= 0) list.splice(at, 1, next);
  else list.push(next);
}

export function shown(place: SlotPlace): SlotEntry[] {
  return slots[place].filter((e) => e.component && (!e.when || e.when()));
}
