// The languages the page offers and how a system locale name picks one.

export const validityLocales = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-CHT', name: '繁体中文' },
  { code: 'en', name: 'English' },
  { code: 'ja-JP', name: '日本語' },
  { code: 'es', name: 'Español' },
  { code: 'ru-RU', name: 'Русский' },
  { code: 'id-ID', name: 'Indonesia' },
  { code: 'ko-KR', name: '한국어' },
  { code: 'th-TH', name: 'ไทย' },
  { code: 'vi-VN', name: 'Tiếng Việt' },
  { code: 'ms-MY', name: 'Melayu' },
] as const;

export type LanguageCode = (typeof validityLocales)[number]['code'];

export const availableLocales: LanguageCode[] = validityLocales.map((l) => l.code);
export const defaultLanguage: LanguageCode = 'zh-CN';
export const fallbackLanguage: LanguageCode = 'en';

export function isLanguageCode(code: unknown): code is LanguageCode {
  return typeof code === 'string' && (availableLocales as string[]).includes(code);
}

// The offered code for a system locale name ("en-GB" → en, "es-MX" → es, "zh-TW" → zh-CN):
// an equal code (any case), else the first code that starts with the part before "-", else zh-CN.
export function languageForLocale(locale: string): LanguageCode {
  const name = locale.trim().toLowerCase();
  const equal = availableLocales.find((c) => c.toLowerCase() === name);
  if (equal) return equal;
  const base = name.split('-')[0];
  if (base === '') return defaultLanguage;
  return availableLocales.find((c) => c.toLowerCase().startsWith(base)) ?? defaultLanguage;
}
