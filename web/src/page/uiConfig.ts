// The UI library's texts per language and its colours from the page's main colour.
import {
  dateEnUS, dateEsAR, dateIdID, dateJaJP, dateKoKR, dateRuRU, dateThTH, dateViVN, dateZhCN, dateZhTW,
  enUS, esAR, idID, jaJP, koKR, ruRU, thTH, viVN, zhCN, zhTW,
  type GlobalThemeOverrides, type NDateLocale, type NLocale,
} from 'naive-ui';
import { lighten } from '@/utils/text';

const locales: Record<string, { locale: NLocale; date: NDateLocale }> = {
  'zh-CN': { locale: zhCN, date: dateZhCN },
  en: { locale: enUS, date: dateEnUS },
  es: { locale: esAR, date: dateEsAR },
  'ko-KR': { locale: koKR, date: dateKoKR },
  'th-TH': { locale: thTH, date: dateThTH },
  'vi-VN': { locale: viVN, date: dateViVN },
  'zh-CHT': { locale: zhTW, date: dateZhTW },
  'id-ID': { locale: idID, date: dateIdID },
  'ru-RU': { locale: ruRU, date: dateRuRU },
  'ja-JP': { locale: jaJP, date: dateJaJP },
  'ms-MY': { locale: enUS, date: dateEnUS },
};

export function uiLocale(language: string): { locale: NLocale; date: NDateLocale } {
  return locales[language] ?? locales['zh-CN'];
}

// Hover and pressed colours: the main colour with 15 (255 × 6 / 100, rounded down) added to each
// channel.
export const hoverStep = Math.floor((255 * 6) / 100);

export function themeOverrides(main: string): GlobalThemeOverrides {
  const hover = lighten(main, hoverStep);
  return {
    common: {
      primaryColor: main,
      primaryColorHover: hover,
      primaryColorPressed: hover,
      primaryColorSuppl: main,
    },
    LoadingBar: { colorLoading: main },
  };
}
