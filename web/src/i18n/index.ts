// The language module: which language the page speaks, its text tables (one lazily loaded chunk
// per language), and the text lookup `t`.
//
//   t('common.homeLoading')            // "拼命加载中..." (zh-CN), en when the table lacks it, else the key
//   t('fun.action.msg.importSuccess', { len: 3 })
//
// At start the stored language (per brand) is used, or the system's; a brand with a language of
// its own applies it once ("brandInit"); later changes of the language value load the table and
// put "i18nChange" on the page event bus.
import { computed, nextTick, ref, watch, type App, type Ref } from 'vue';
import { createI18n } from 'vue-i18n';
import { invoke } from '@/native/invoke';
import { useBrandStorage } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import { isPlainObject } from '@/utils/json';
import {
  availableLocales,
  defaultLanguage,
  fallbackLanguage,
  isLanguageCode,
  languageForLocale,
  validityLocales,
  type LanguageCode,
} from './languages';
import type { TextTable } from './table';

export { availableLocales, validityLocales, languageForLocale, type LanguageCode };

const loaders = import.meta.glob<{ default: TextTable }>('./locales/*.ts');

export const i18n = createI18n({
  legacy: false,
  locale: defaultLanguage,
  fallbackLocale: fallbackLanguage,
  messages: {},
  missingWarn: false,
  fallbackWarn: false,
  // Values put into texts are HTML-escaped.
  escapeParameter: true,
});

const loaded = new Set<string>();
const cjk = /[\u4e00-\u9fa5]/;

// The text of a dotted key. A "key" that holds Chinese characters is returned as it is (code may
// pass finished text); an empty key gives the empty text.
export function t(key: string, args?: Record<string, unknown>): string {
  if (!key) return '';
  if (cjk.test(key)) return key;
  return args ? i18n.global.t(key, args) : i18n.global.t(key);
}

// Translates a whole value: arrays and objects member by member (empty, false, 0 and null members
// stay as they are); texts that are addresses or paths stay; other texts with a "." go through t.
export function i18nTranslate<T>(value: T): T {
  if (Array.isArray(value)) return value.map((v) => (v ? i18nTranslate(v) : v)) as T;
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = v ? i18nTranslate(v) : v;
    return out as T;
  }
  if (typeof value === 'string') {
    if (/^(http|www)/.test(value) || value.startsWith('/') || value.startsWith('.')) return value;
    if (value.includes('.')) return t(value) as T;
  }
  return value;
}

function setCurrent(code: string): void {
  i18n.global.locale.value = code as never;
  document.documentElement.setAttribute('lang', code);
}

// Makes a language current, loading its table first when needed. A table that fails to load
// leaves the previous language current (and the promise rejects).
export async function loadLanguageAsync(code: string): Promise<void> {
  if (code === i18n.global.locale.value && loaded.has(code)) return setCurrent(code);
  if (!loaded.has(code)) {
    const loader = loaders[`./locales/${code}.ts`];
    if (!loader) throw new Error(`no text table for ${code}`);
    const table = await loader();
    i18n.global.setLocaleMessage(code, table.default as never);
    loaded.add(code);
  }
  setCurrent(code);
}

// The language the system's locale picks; zh-CN when it cannot be asked.
export async function systemLanguage(): Promise<LanguageCode> {
  try {
    const locale = await invoke('get_windows_language');
    if (typeof locale !== 'string') throw new Error(`not a locale name: ${JSON.stringify(locale)}`);
    return languageForLocale(locale);
  } catch (error) {
    console.error('获取语言错误', error);
    return defaultLanguage;
  }
}

// The module's state, made once the brand code is known.
export interface LanguageModule {
  language: Ref<string>;
  isSetDefaultLang: Ref<boolean>;
  switchLangShow: Ref<boolean>;
  i18nPromise: Promise<void>;
  isChinese: Readonly<Ref<boolean>>;
  isCNAndCNT: Readonly<Ref<boolean>>;
  install(app: App): void;
}

let module: LanguageModule | null = null;

export function languageModule(): LanguageModule {
  if (module) return module;
  const language = useBrandStorage<string>('useLanguage', '');
  const isSetDefaultLang = useBrandStorage('isSetDefaultLang', false);
  const switchLangShow = ref(true);
  let settle!: () => void;
  const i18nPromise = new Promise<void>((resolve) => (settle = resolve));
  let started = false;

  async function start(): Promise<void> {
    let code = language.value;
    if (!code) code = await systemLanguage();
    language.value = code;
    if (code !== fallbackLanguage) {
      await loadLanguageAsync(fallbackLanguage).catch((e: unknown) => console.error('text table', e));
    }
    await loadLanguageAsync(isLanguageCode(code) ? code : defaultLanguage).catch((e: unknown) =>
      console.error('text table', e),
    );
    started = true;
    pageBus.emit('i18nInstallOk');
    settle();
    // A change made while the first language loaded (a brand's language) is applied now.
    if (language.value !== code) await changed(language.value);
  }

  async function changed(code: string): Promise<void> {
    await loadLanguageAsync(code).catch((e: unknown) => console.error('text table', e));
    pageBus.emit('i18nChange', code);
    switchLangShow.value = false;
    await nextTick();
    switchLangShow.value = true;
  }

  watch(language, (code) => {
    if (started) void changed(code);
  });

  // A brand's own language replaces the user's choice once per brand code (and again when the
  // brand is applied by force, in a live preview).
  pageBus.on('brandInit', (event: { data?: { lang?: unknown }; force?: boolean }) => {
    const lang = event?.data?.lang;
    if (typeof lang !== 'string' || !lang) return;
    if (!event.force && isSetDefaultLang.value) return;
    language.value = lang;
    isSetDefaultLang.value = true;
  });

  module = {
    language,
    isSetDefaultLang,
    switchLangShow,
    i18nPromise,
    isChinese: computed(() => language.value === 'zh-CN'),
    isCNAndCNT: computed(() => language.value === 'zh-CN' || language.value === 'zh-CHT'),
    install(app: App) {
      app.use(i18n);
      void start();
    },
  };
  return module;
}

// For tests: forget the module's state.
export function resetLanguageModule(): void {
  module = null;
  loaded.clear();
  i18n.global.locale.value = defaultLanguage as never;
  for (const code of availableLocales) i18n.global.setLocaleMessage(code, {} as never);
}
