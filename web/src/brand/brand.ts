// The brand: which edition this page is, how it looks and what it offers.
//
// The brand record is the built-in row of the configured brand code, extended by the brand
// configuration of the maker's management service, or during a live preview by the preview's
// data. `setBrand` applies it: window title, colours, body class, presets, analytics, and (one
// second later) "brandInit" for the language module.
import { computed, reactive } from 'vue';
import { i18nTranslate, t } from '@/i18n';
import { errorText, invoke } from '@/native/invoke';
import { appVersion, setWindowTitle } from '@/native/shell';
import type { SysConfig } from '@/native/commands';
import { ui } from '@/page/ui';
import { usePageState } from '@/stores/pageState';
import { useSettingsStore } from '@/stores/settings';
import { pageBus } from '@/utils/emitter';
import { isPlainObject, lenientJson } from '@/utils/json';
import { analyticsKeyPattern } from './analytics';
import {
  abroadBrandCode,
  brandTable,
  defaultBrandCode,
  makerBrandCodes,
  themeColors,
  type BrandRow,
} from './table';
import { isDark, mainColor, themeIndexRef, toggleTheme } from './theme';
import { recordVersion, shortVersion, versionBook } from './version';

export const brandState = reactive({
  sysConfig: null as SysConfig | null,
  // The configuration of the management service laid over the row (absent until it arrives).
  merged: null as BrandRow | null,
  // The data of a running live preview.
  preview: null as Record<string, unknown> | null,
  // Set by the peripherals input mode: the mode's text for the window title.
  modeToHID: '',
});

declare global {
  interface Window {
    brandCode?: string | null;
    isAbroadBrand?: boolean;
    Brand?: typeof Brand;
    LA?: { init(options: { id: string; ck: string }): void };
  }
}

export function configuredBrandCode(): string | null {
  const code = brandState.sysConfig?.brand?.brand_code;
  if (typeof code === 'string' && code) return code;
  return window.brandCode ?? null;
}

export function brandRowOf(code: string | null): BrandRow | undefined {
  return code ? brandTable[code] : undefined;
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value ?? {})) as T;
}

export const brandRecord = computed<BrandRow>(() => {
  const code = configuredBrandCode();
  if (brandState.preview) return { ...copy(brandRowOf(code) ?? {}), ...copy(brandState.preview) };
  if (brandState.merged) return i18nTranslate(copy(brandState.merged));
  return i18nTranslate(copy(brandRowOf(code) ?? brandTable[defaultBrandCode]));
});

export class Brand {
  static get isVantrel(): boolean {
    return (makerBrandCodes as readonly string[]).includes(configuredBrandCode() ?? '');
  }
  static readonly isAndroid = false;
  static readonly isIphone = true;
  static readonly isDefaultAd = false;
  static get isCloudClient(): boolean {
    return brandRecord.value.product === 'cloud';
  }
  static get brand(): BrandRow {
    return brandRecord.value;
  }
  static setBrand(force = false): Promise<void> {
    return setBrand(force);
  }
}

export function isAbroadBrand(): boolean {
  return configuredBrandCode() === abroadBrandCode;
}

// The title of the main window: name, " v", version, " ", contact part, " ", mode part.
export function windowTitle(record: BrandRow, version: string, maker: boolean, modeToHID: string): string {
  const contact = !maker && record.contact ? `[${record.contact}]` : '';
  const mode = modeToHID ? `[${modeToHID}]` : '';
  return `${record.name ?? ''} v${shortVersion(version)} ${contact} ${mode}`;
}

export const timing = { brandInit: 1000, presets: 200, oemFirst: 3000, oemLater: 10000, oemFirstTries: 10 };

export async function setBrand(force = false): Promise<void> {
  const record = brandRecord.value;
  setTimeout(() => pageBus.emit('brandInit', { data: brandRecord.value, force }), timing.brandInit);

  // Presets of the brand, on the first start only (or by force), so that the user's later
  // choices stay.
  if (force || versionBook().launchTotal.value === 0) {
    setTimeout(() => {
      const r = brandRecord.value;
      if (isPlainObject(r.config)) useSettingsStore().$patch(copy(r.config) as never);
      if (isPlainObject(r.storage)) usePageState().$patch(copy(r.storage) as never);
    }, timing.presets);
  }

  if (record.product === 'cloud') usePageState().tagType = 'virtual';

  // Body class and colours.
  if (record.bodyClass) document.body.classList.add(...String(record.bodyClass).split(/\s+/).filter(Boolean));
  for (const [name, value] of Object.entries(record.color ?? {})) {
    if (typeof value === 'string') document.body.style.setProperty(`--${name}`, value);
  }
  const main = isDark() && record.color?.darkMain ? record.color.darkMain : record.color?.main;
  if (main) mainColor.value = main;
  if (!force && Brand.isVantrel) {
    const index = themeIndexRef().value;
    toggleTheme(themeColors[index] ?? themeColors[0]);
  }

  startAnalytics(record.statistics);

  try {
    const version = await appVersion();
    recordVersion(version);
    await setWindowTitle(windowTitle(record, version, Brand.isVantrel, brandState.modeToHID));
  } catch (error) {
    console.error('set the window title', errorText(error));
  }
}

// Starts the outside analytics script with the brand's account, once per account. Nothing is
// built from the record's text: id and key must be 16 letters or digits.
function startAnalytics(statistics: BrandRow['statistics']): void {
  const id = statistics?.id;
  const ck = statistics?.ck;
  if (!window.LA || typeof id !== 'string' || typeof ck !== 'string') return;
  if (!analyticsKeyPattern.test(id) || !analyticsKeyPattern.test(ck)) return;
  if (document.getElementById(`LA-script_${id}`)) return;
  const marker = document.createElement('script');
  marker.id = `LA-script_${id}`;
  document.body.appendChild(marker);
  window.LA.init({ id, ck });
}

// The folder of a brand's files in the maker's configuration storage.
export function brandFolder(code: string): string {
  return `${import.meta.env.VITE_CONF_STORAGE ?? ''}brand_conf/brand/${code}/`;
}

// Lays a brand configuration over the row: relative image addresses resolved against the brand's
// folder, `storage` and `config` merged member by member, the logo from `logoPath`.
export function mergeBrandConfiguration(row: BrandRow, config: Record<string, unknown>, code: string): BrandRow {
  const folder = brandFolder(code);
  const out: Record<string, unknown> = { ...copy(row), ...config };
  if (Array.isArray(config.banner)) {
    out.banner = config.banner.map((entry: unknown) => {
      if (!Array.isArray(entry)) return entry;
      const [image, ...rest] = entry as unknown[];
      return typeof image === 'string' && !image.startsWith('http') ? [folder + image, ...rest] : entry;
    });
  }
  if (Array.isArray(config.contactQrcode)) {
    out.contactQrcode = config.contactQrcode.map((entry: unknown) => {
      if (!Array.isArray(entry) || typeof entry[1] !== 'string' || entry[1] === '' || entry[1].startsWith('http'))
        return entry;
      const segments = entry[1].split('/');
      return [entry[0], folder + segments[segments.length - 1]];
    });
  }
  for (const group of ['storage', 'config'] as const) {
    if (isPlainObject(config[group])) out[group] = { ...(isPlainObject(row[group]) ? row[group] : {}), ...config[group] };
  }
  if (typeof config.logoPath === 'string' && config.logoPath) out.logoPath = config.logoPath;
  else delete out.logoPath;
  return out as BrandRow;
}

function loadImage(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve();
    img.onerror = () => reject(new Error(`the logo ${src} does not load`));
    img.src = src;
  });
}

// Asks for the brand configuration until it answers: 3 s apart for the first 10 tries, then
// 10 s apart. Resolves with its `data`, or undefined when there is none.
export async function fetchBrandConfiguration(): Promise<unknown> {
  for (let failed = 0; ; ) {
    try {
      const reply = await invoke('oem_adv_config');
      if (isPlainObject(reply)) return reply.data;
    } catch (error) {
      console.warn('oem_adv_config', errorText(error));
    }
    failed += 1;
    await new Promise((r) => setTimeout(r, failed < timing.oemFirstTries ? timing.oemFirst : timing.oemLater));
  }
}

// The brand set-up of the start.
export async function startBrand(): Promise<void> {
  let reply: unknown;
  try {
    reply = await invoke('read_sys_config');
  } catch (error) {
    console.error('read_sys_config', errorText(error));
    reply = '';
  }
  if (reply === '' || reply === null || reply === undefined) {
    brandState.sysConfig = { brand: { brand_code: defaultBrandCode } };
    usePageState().sysConfig = brandState.sysConfig;
    return;
  }
  const parsed = isPlainObject(reply) ? reply : {};
  brandState.sysConfig = parsed as SysConfig;
  usePageState().sysConfig = brandState.sysConfig;

  await Promise.resolve();
  await setBrand();

  const data = await fetchBrandConfiguration();
  if (data === undefined || data === null || data === '') {
    console.warn('未发现配置信息');
    return;
  }
  const config = typeof data === 'string' ? lenientJson(data, null) : data;
  if (!isPlainObject(config)) {
    console.warn('配置信息格式错误');
    return;
  }
  const code = configuredBrandCode() ?? defaultBrandCode;
  const row = brandRowOf(code) ?? brandTable[defaultBrandCode];
  const previousLogo = brandRecord.value.logoPath;
  const merged = mergeBrandConfiguration(row, config, code);
  brandState.merged = merged;
  await setBrand();
  if (merged.logoPath) {
    try {
      await loadImage(merged.logoPath);
    } catch (error) {
      console.warn(errorText(error));
      brandState.merged = { ...merged, logoPath: previousLogo };
    }
  }
}

// The live preview of a brand configuration (page event "previewTheme").
export function startLivePreview(language: { value: string }): () => void {
  let rememberedLanguage = language.value;
  let notice: { destroy(): void } | null = null;
  return pageBus.on('previewTheme', async (message: unknown) => {
    if (!isPlainObject(message)) return;
    if (message.brandCode !== configuredBrandCode()) return;
    if (message.type === 'init') {
      rememberedLanguage = language.value;
      notice?.destroy();
      notice = ui.message.loading(t('common.previewing'), { duration: 0 });
      return;
    }
    if (message.type === 'end') {
      notice?.destroy();
      notice = null;
      if (message.save === true) {
        ui.message.success(t('common.previewSaved'));
        await setBrand(true);
      } else {
        brandState.preview = null;
        language.value = rememberedLanguage;
      }
      return;
    }
    const { brandCode: _code, type: _type, save: _save, ...data } = message;
    brandState.preview = data;
    await setBrand(true);
  });
}
