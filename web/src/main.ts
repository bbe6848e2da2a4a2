// The page's main module. index.html loads it once the brand code is stored; its statements run
// in this order, once. Steps that call the program do not wait for each other's replies unless
// they need them.
import { createApp, watch, type Ref } from 'vue';
import { createPinia, storeToRefs } from 'pinia';
import { Buffer } from 'buffer';
import { bridgeTransport } from './native/bridge';
import { setTransport } from './native/transport';
import { errorText, invoke, invokeAny, invokeLog } from './native/invoke';
import './page/ui';
import { pageBus, deviceBus } from './utils/emitter';
import { startOpenApiBridge } from './automation/startBridge';
import { bindOpenApi } from './automation/openApi';
import { startTasks } from './automation/startTasks';
import { toCeil } from './utils/text';
import { lenientJson } from './utils/json';
import { useBrandStorage, storageBrandCode } from './composables/storage';
import { installDarkMode } from './page/darkMode';
import { installPageKeys } from './page/keys';
import { listenPrompts } from './page/prompt';
import { startBackendEvents } from './page/backendEvents';
import { startTokenCheck } from './page/account';
import { startAccountScreens } from './components/account/accountScreens';
import { onClientNotice, startNotices } from './page/notices';
import { startNoticeScreens } from './components/notices/noticesScreens';
import { startTicketScreens } from './components/tickets/ticketScreens';
import { startServiceSchedule } from './page/startServiceSchedule';
import { startSupportScreens } from './components/support/supportScreens';
import { startPanelUsage } from './page/panelUsage';
import { fetchServerTime } from './services/serverTime';
import { languageModule, i18nTranslate } from './i18n';
import { createPageRouter } from './router';
import { persistPlugin } from './stores/persist';
import { useSettingsStore } from './stores/settings';
import { usePageState } from './stores/pageState';
import { useUserStore } from './stores/user';
import { startPhoneStores } from './stores/phones';
import { useDevicesStore } from './stores/devices';
import { startChannel } from './wire/channel';
import { startInput } from './wire/inputStart';
import { startStream } from './wire/streamStart';
import { startOperations } from './operations/start';
import { startInstallDialogs } from './components/operations/installDialogs';
import { startOperationDialogs } from './components/operations/operationDialogs';
import { decodeWorkerPool, registerSmoothCorners } from './workers/pageWorkers';
import { startListEditing } from './components/listEditing/start';
import { startDeviceInfo } from './page/deviceInfo';
import { startUpdateScreens } from './components/update/start';
import { startOtherPaths } from './page/otherPaths';
import { startText } from './text/start';
import { openPageTables } from './db';
import { fill } from './components/slots';
import TagPanel from './components/tags/TagPanel.vue';
import ScreenWall from './components/wall/ScreenWall.vue';
import BigScreen from './components/wall/BigScreen.vue';
import RightClickMenu from './components/menu/RightClickMenu.vue';
import { startSettingsRules } from './stores/settingsRules';
import { startNativeConfig } from './stores/nativeConfig';
import { Brand, brandState, isAbroadBrand, startBrand, startLivePreview } from './brand/brand';
import { mainColor, trackMainColor } from './brand/theme';
import { versionBook } from './brand/version';
import { cloudPhoneBrandCode } from './brand/table';
import { useCodeColor } from './components/setting/codeColor';
import { registerWindowObjects } from './page/windowObjects';
import App from './App.vue';
import './styles/page.css';

if (!window.__VANTREL__) throw new Error('the page runs only inside the program (its bridge is missing)');
setTransport(bridgeTransport(window.__VANTREL__));

// 1. The UI library's services (messages stay open while hovered) are created by ./page/ui.

// 2. Brand constants and this build's product flags (./brand); the brand code of the stored values.
const brandCode = storageBrandCode();

// 3. Dark mode (the first start of a brand takes the system's preference).
const book = versionBook();
installDarkMode(book.firstStart);

// 4. Service time.
const serverTime = fetchServerTime();
serverTime.catch((error: unknown) => console.warn(errorText(error)));
window.tools.getFetchServerTime = fetchServerTime;

// 5. Page-wide key and focus listeners; the program's log lines go to the console.
const pinia = createPinia();
pinia.use(persistPlugin);
const app = createApp(App);
app.use(pinia);
const settings = useSettingsStore();
const state = usePageState();
installPageKeys(state, settings);

// 6. The page event bus, on window one second later.
setTimeout(() => (window.tools.emitter = pageBus), 1000);

// 7. Brand helpers on window.
window.isAbroadBrand = isAbroadBrand();
window.toCeil = toCeil;
window.mainColor = mainColor.value;
window.Brand = Brand;

// 8. Languages.
const language = languageModule();
window.i18nTranslate = i18nTranslate;

// 9. The route table (./router.ts; the router is made at step 18).

// 10. The stores of the page; the settings store on window one second later.
const user = useUserStore();
window.storage.storage = state;
window.storage.useUserStore = user;
const pageTables = openPageTables();
startPhoneStores(pageTables);
// The client center's channel: announcements in, KeyEvents out.
const devices = useDevicesStore();
startChannel({
  currentSerial: () => devices.current?.serial,
  smailFps: () => settings.smailFps,
  isCloudClient: () => Brand.isCloudClient,
});
startStream(devices, settings, state);
startTasks();
fill('panelSetting', 'groups', TagPanel);
fill('deviceArea', 'wall', ScreenWall);
registerSmoothCorners();
decodeWorkerPool();
fill('deviceArea', 'bigScreen', BigScreen);
fill('homeDialogs', 'deviceMenu', RightClickMenu, () => state.show_device_menu && Boolean(state.rightClickDevice));
const delaySwitch = useBrandStorage('delaySwitch', {
  mouse: true,
  keyboard: true,
  launchApp: true,
  quickReply: true,
  ADB: true,
  touchUp: true,
  touchDown: true,
  touchLeft: true,
  touchRight: true,
});
window.storage.delaySwitch = delaySwitch;
startInput(devices, settings, state, delaySwitch);
setTimeout(() => (window.storage.config = settings), 1000);
const operations = startOperations(devices, settings, window.storage.delaySwitch as Ref<Record<string, boolean>>);
startInstallDialogs(operations.queue, operations.platform, devices, settings);
startOperationDialogs(operations.platform, devices, state);
startText(pageTables, devices, settings, state);
startDeviceInfo();
startListEditing();
startOtherPaths();
startSettingsRules(settings, state);
useCodeColor();

// 11. Brand set-up; the cloud service flag 100 ms after evaluation, once the system configuration
// is known.
const brandReady = startBrand();
setTimeout(async () => {
  await waitFor(() => brandState.sysConfig !== null);
  const code = brandState.sysConfig?.brand?.brand_code ?? brandCode;
  if (Brand.isVantrel) {
    state.isOpenCloudServer = code !== cloudPhoneBrandCode;
    return;
  }
  try {
    const reply = await invoke('get_brand_cloud_service', { brandCode: code });
    state.cloudInfo = (lenientJson(reply, {}) ?? {}) as Record<string, unknown>;
    if ((state.cloudInfo as { code?: number }).code === 100000) state.isOpenCloudServer = true;
  } catch (error) {
    console.warn('get_brand_cloud_service', errorText(error));
  }
}, 100);
brandReady.catch((error: unknown) => console.error('brand set-up', errorText(error)));

// 12. The native configuration, written back after changes.
void startNativeConfig(storeToRefs(state).nativeConfig);

// 13. Launch counters and version (counted above); the panel's layout reported once a day.
startPanelUsage(state, settings);
window.tools.localVersion = book.version;

// 14. Themes follow the brand; the Open API connection is asked for once.
trackMainColor();
invoke('open_api_ws_connect').catch((error: unknown) => console.warn('open_api_ws_connect', errorText(error)));
startOpenApiBridge({
  isLogin: () => user.isLogin,
  signOut: () => {
    user.logout();
    state.showLogin = true;
  },
});
bindOpenApi({
  devicePhone: (serial) => {
    const phone = devices.devices[serial];
    return phone && Number(phone.width) > 0 && Number(phone.height) > 0 ? { width: Number(phone.width), height: Number(phone.height) } : undefined;
  },
  // What a toolbar or menu operation acts on: the local platform's phones.
  operationTargets: () => operations.platform.selected,
  randomDelay: (direction) => {
    const key = `touch${direction[0]!.toUpperCase()}${direction.slice(1)}`;
    const switches = window.storage.delaySwitch as Record<string, boolean> | undefined;
    return settings.randomDelay && switches?.[key] ? ((state as unknown as { delayTime?: [number, number] }).delayTime ?? [200, 2000]) : null;
  },
});

// 15. Live previews of a brand configuration from the program; the page-wide backend events and
// the notices (window.systemNotion); the session check 500 ms after start and on online changes.
const systemNotion = startNotices(state, user, (listener) => pageBus.on('logout', listener));
window.systemNotion = systemNotion;
startNoticeScreens(systemNotion);
startTokenCheck(state, user);
startUpdateScreens();
startAccountScreens(state, user);
startTicketScreens(state, user);
startServiceSchedule();
startSupportScreens(state, user);
startBackendEvents({
  state,
  signOut: () => user.logout(),
  clientNotice: () => onClientNotice(systemNotion, state.notion),
  afterCheckUpdate: (isUpdate) => void systemNotion.getNotionData(!isUpdate),
});
startLivePreview(language.language);
listenPrompts();

// 16. The paint worklet of the wall ("/js/paint.js") is registered by the wall's code.

// 17. Command calls on window.
window.invoke = invokeAny;
window.invokeLog = invokeLog;
window.Buffer = Buffer;
window.tools.deviceEmitter = deviceBus;

// 18. The application: store service, router, language module, mounted on #app.
const router = createPageRouter();
window.router = router;
app.use(router);
app.use(language);
registerWindowObjects();
app.mount('#app');

// 19. After mounting: rotations normalised, transfer panels closed, the view kind of the brand;
// 4 s later the automatic screen-off is switched off after a version change.
const quarter = (v: number) => 18000 + ((((Math.floor(v / 90) % 4) + 4) % 4) * 90);
settings.rotate = quarter(settings.rotate);
state.screenRotate = quarter(state.screenRotate);
settings.apk.show = false;
settings.transferFile.show = false;
state.tagType = Brand.isCloudClient ? 'virtual' : 'local';
setTimeout(() => {
  if (book.isJustUpdated.value) state.autoScreenOff = false;
}, 4000);

function waitFor(condition: () => boolean): Promise<void> {
  if (condition()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = watch(condition, (ok) => {
      if (!ok) return;
      stop();
      resolve();
    });
  });
}

