// The page state (`window.storage.storage`): the flags that open dialogs and panels, the state of
// the wall and the control panel, and the configuration records. Some fields are kept in local
// storage one by one (per brand or plain); the rest live as long as the page.
import { defineStore } from 'pinia';
import { reactive, ref, watch, type Ref } from 'vue';
import { useBrandStorage, usePlainStorage } from '@/composables/storage';
import type { SysConfig } from '@/native/commands';

export type TagType = 'local' | 'cloud' | 'virtual';

// A flag that returns to `rest` a while after it was set to anything else.
function springBack<T>(rest: T, afterMs: number): Ref<T> {
  const value = ref(rest) as Ref<T>;
  let timer: ReturnType<typeof setTimeout> | undefined;
  watch(value, (v) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (v !== rest) timer = setTimeout(() => (value.value = rest), afterMs);
  });
  return value;
}

export interface NativeConfig {
  input: { switch: boolean; [k: string]: unknown };
  encoder: { use_soft_encoder: boolean; [k: string]: unknown };
  airplay: { name: string; [k: string]: unknown };
  adb: { mutil: boolean; [k: string]: unknown };
  [group: string]: Record<string, unknown>;
}

export function nativeConfigDefaults(): NativeConfig {
  return {
    input: { switch: true },
    encoder: { use_soft_encoder: false },
    airplay: { name: '' },
    adb: { mutil: false },
  };
}

export const usePageState = defineStore('storage', () => {
  // Kept in local storage, field by field.
  const persisted = {
    screenSpaceSize: useBrandStorage('screenSpaceSize', 6),
    filterDeviceFrameDebounce: usePlainStorage('filterDeviceFrameDebounceKey', true),
    newDeviceStopRender: usePlainStorage('newDeviceStopRender', true),
    showOffline: useBrandStorage('showOfflineDeviceKey', true),
    smallZoom: useBrandStorage('showSmallZoom', true),
    smallRemark: useBrandStorage('showSmallRemark', true),
    screenRotate: useBrandStorage('screenRotateKey', 0),
    screenOff: useBrandStorage('screenOffKey', 2),
    ctrlSelect: useBrandStorage('ctrlSelectKey', false),
    show_ip: useBrandStorage('showDeviceIpKey', false),
    show_device_code: useBrandStorage('showDeviceCodeKey', true),
    show_device_mode: useBrandStorage('showDeviceModeKey', true),
    autoScreenOff: useBrandStorage('autoScreenOffKey', true),
    mainFold: useBrandStorage('mainFoldKey', false),
    isRealTimeDiagnose: useBrandStorage('isRealTimeDiagnoseKey', true),
    showGroupDevice: usePlainStorage('showGroupDeviceKey', true),
    realFps: useBrandStorage('realFps', 0),
    foldPanelHeight: useBrandStorage('foldPanelHeight', false),
    tagType: useBrandStorage<TagType>('tagType', 'local'),
    quickReplyFixed: usePlainStorage('quickReplyFixed', false),
    quickReplyFloat: usePlainStorage('quickReplyFloat', false),
    showVantrelAIcustomer: usePlainStorage('vantrelAICustomer', true),
    audio: usePlainStorage('deviceAudioConfig', { showIcon: false, showAduio: false }),
    otgDefaultPort: usePlainStorage('otgDefaultPortKey', 5555),
    hidRebootOpenDialog: useBrandStorage('hidRebootTime', false),
    baiduStreamBlurToClear: usePlainStorage('baiduStreamBlurToClear', 100),
  };

  // Dialog and panel flags.
  const dialogs = {
    show_device_menu: ref(false),
    show_setting: ref(false),
    show_shortcut: ref(false),
    showADBModal: ref(false),
    showChangeDeviceInfo: ref(false),
    showQuickReply: ref(false),
    showSystemDiagnose: ref(false),
    showLogin: ref(false),
    loginModelStatus: ref('login'),
    resetPasswordEmail: ref(''),
    showMyFeedbackModal: ref(false),
    showFileViews: ref<unknown[]>([]),
    showArp: ref(false),
    showBatchInput: ref(false),
    showBatchFile: ref(false),
    showAutoTouchScreen: ref(false),
    accessibleDialog: ref(false),
    remarkDevice: ref<unknown[]>([]),
    showHidDialog: ref(false),
    showHIDToADBDialog: ref(false),
    showDelaySync: ref(false),
    showCloudPage: ref(false),
    // The open menu of the cloud area ("myAccount": the account page).
    cloudMenu: ref(''),
    shopType: ref(''),
    showCloudDisconnectDialog: ref(false),
    showClipboard: ref(false),
    showActionExecuteDialog: ref(false),
    deviceTaskListDialog: ref(false),
    showAutoJS: ref(false),
    mergeAuth: ref(false),
    showVirtualLocation: ref(false),
    virtualNewPhone: ref(false),
    transferPhone: ref(false),
    showReplacePhone: ref(false),
    pasteText: ref(false),
    cameraPermissions: ref(0),
    chinaQrcode: ref(false),
    showPeripheralsStepModal: ref(false),
    peripheralsStep: ref(1),
    showMirrorNameDialog: ref(false),
    collectionPosition: ref(false),
    collectionPositionDevice: ref<unknown>(null),
    autoAirplayDialog: ref(false),
    showTransformRootDialog: ref(false),
    showAuthorizePhoneDialog: ref(false),
    showShareToMe: ref(false),
    share: ref({
      homeToOther: false,
      showToOtherCode: true,
      receive: true,
      manage: false,
      genSuccess: false,
      genSuccessInfo: null as unknown,
      stopConfirm: false,
      stopConfirmInfo: null as unknown,
    }),
    notion: ref(false),
    notionActive: ref<unknown>(null),
    feedbackTicket: ref<unknown>(null),
  };

  // The control panel.
  const panel = {
    mainTemporaryShow: ref(false),
    mainFoldEnd: ref(true),
    mainFunctionShow: ref(false),
    mainPanelHover: ref(false),
    hoverContactUsWidth: ref(1),
    chatAIFullScreen: ref(false),
  };

  // Phones and the wall.
  const wall = {
    deviceCurrentPos: ref<unknown>(null),
    prevBigSerial: ref(''),
    prevBigCheck: ref(false),
    beforePrevBigSerial: ref(''),
    beforePrevBigCheck: ref(false),
    screen_model: ref(0),
    fps_model: ref(10),
    rightClickDevice: ref<unknown>(null),
    disabledScroll: ref(false),
    start_time: ref(Date.now()),
    screen: reactive({ x: 0, y: 0, altKey: false, shiftKey: false }),
    menuType: ref(''),
    menuGroup: ref<unknown>(null),
    deviceTotal: ref(0),
    composedKeyboard: ref(false),
    deviceInViewport: ref<Record<string, boolean>>({}),
    renderImage: springBack(true, 600),
    isScroll: springBack(false, 600),
    isConvasOperation: ref(false),
    onlyView: ref({ tag: '', switch: false }),
    showMode: ref(-1),
    isHID: ref(false),
    tagTypeTime: ref(0),
    bigScrollToCenterEl: ref<unknown>(null),
    actionDevice: ref<unknown>(null),
    contextmenuTag: ref<unknown>(null),
    deviceListOpacity: springBack(1, 100),
    scalePrevHideStatus: ref(false),
    highlightDevices: ref<string[]>([]),
    visibility: ref(typeof document === 'undefined' ? 'visible' : document.visibilityState),
  };

  // Configuration records.
  const configuration = {
    nativeConfig: ref<NativeConfig>(nativeConfigDefaults()),
    sysConfig: ref<SysConfig>({}),
    cloudInfo: ref<Record<string, unknown>>({}),
    isOpenCloudServer: ref(false),
    cloudOccupied: ref(0),
    virtualOccupied: ref(0),
    otgOpenPortList: ref<unknown[]>([]),
  };

  // The view kind's last change, for settings that must not follow a switch of views.
  watch(persisted.tagType, () => (wall.tagTypeTime.value = Date.now()));

  return { ...persisted, ...dialogs, ...panel, ...wall, ...configuration };
});

export type PageState = ReturnType<typeof usePageState>;
