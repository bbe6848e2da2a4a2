import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import zhCN from '@/i18n/locales/zh-CN';
import en from '@/i18n/locales/en';
import type { TextTable } from '@/i18n/table';
import { i18nTranslate, languageForLocale, languageModule, loadLanguageAsync, resetLanguageModule, t } from '@/i18n';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { pageBus } from '@/utils/emitter';
import quoted from './fixtures/zh-CN-texts.json';

function flatten(table: TextTable, prefix = ''): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(table)) {
    if (typeof v === 'string') out[prefix + k] = v;
    else Object.assign(out, flatten(v, `${prefix}${k}.`));
  }
  return out;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return name === 'locales' ? [] : sources(p);
    return /\.(ts|vue)$/.test(name) ? [p] : [];
  });
}

const groups = Object.keys(zhCN);

describe('text tables', () => {
  const zh = flatten(zhCN);
  const english = flatten(en);

  it('hold the quoted Chinese texts exactly', () => {
    for (const [key, text] of Object.entries(quoted)) expect(zh[key], key).toBe(text);
  });

  it('have every key the page looks up, in Chinese and in English', () => {
    const used = new Set<string>();
    const keyShape = new RegExp(`['"\`]((?:${groups.join('|')})(?:\\.[A-Za-z0-9_]+)+)['"\`]`, 'g');
    for (const file of sources(path.resolve('src'))) {
      for (const m of readFileSync(file, 'utf8').matchAll(keyShape)) used.add(m[1]);
    }
    for (const i of [1, 2, 3, 4, 5, 6]) used.add(`setting.tab3.identity${i}.ident`).add(`setting.tab3.identity${i}.name`);
    expect(used.size).toBeGreaterThan(40);
    for (const key of used) {
      expect(zh[key], `zh-CN ${key}`).toBeTypeOf('string');
      expect(english[key], `en ${key}`).toBeTypeOf('string');
    }
    expect(Object.keys(english).sort()).toEqual(Object.keys(zh).sort());
  });
});

describe('languages', () => {
  it.each([
    ['en-GB', 'en'],
    ['zh-TW', 'zh-CN'],
    ['zh-HK', 'zh-CN'],
    ['es-MX', 'es'],
    ['ms-BN', 'ms-MY'],
    ['de-DE', 'zh-CN'],
    ['pt-BR', 'zh-CN'],
    ['KO-kr', 'ko-KR'],
    ['', 'zh-CN'],
  ])('the system locale %s gives %s', (locale, code) => {
    expect(languageForLocale(locale)).toBe(code);
  });

  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'QBRTN77777');
    resetLanguageModule();
  });
  afterEach(() => vi.useRealTimers());

  it('looks texts up with fallbacks and leaves Chinese and addresses alone', async () => {
    await loadLanguageAsync('en');
    await loadLanguageAsync('ja-JP');
    expect(document.documentElement.lang).toBe('ja-JP');
    expect(t('common.homeLoading')).toBe('Loading as fast as we can...');
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('已经是中文')).toBe('已经是中文');
    expect(t('')).toBe('');
    await loadLanguageAsync('zh-CN');
    expect(t('fun.action.msg.importSuccess', { len: '<b>' })).toBe('成功导入 &lt;b&gt; 条动作');
    expect(i18nTranslate({ link: 'https://x.example/a.b', label: 'tag.allTag', off: 0, list: ['setting.name', '/a.png'] })).toEqual({
      link: 'https://x.example/a.b',
      label: '全部手机',
      off: 0,
      list: ['设置', '/a.png'],
    });
  });

  it('starts with the system language, zh-CN when it cannot be asked, and applies a brand language once', async () => {
    const fake = fakeTransport({ get_windows_language: () => Promise.reject('command get_windows_language is not available yet') });
    setTransport(fake);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const lang = languageModule();
    const ready = vi.fn();
    pageBus.once('i18nInstallOk', ready);
    lang.install({ use: () => undefined } as never);
    await lang.i18nPromise;
    expect(lang.language.value).toBe('zh-CN');
    expect(ready).toHaveBeenCalledOnce();

    lang.language.value = 'ja-JP';
    pageBus.emit('brandInit', { data: { lang: 'en' }, force: false });
    expect(lang.language.value).toBe('en');
    lang.language.value = 'ja-JP';
    pageBus.emit('brandInit', { data: { lang: 'en' }, force: false });
    expect(lang.language.value).toBe('ja-JP');
    pageBus.emit('brandInit', { data: { lang: 'en' }, force: true });
    expect(lang.language.value).toBe('en');
  });
});
