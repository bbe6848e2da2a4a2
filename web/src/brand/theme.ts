// Theme colours and the page's main colour.
//
// The body carries the brand's colours as CSS variables (--main, --controlBg, --darkMain, …);
// the effective main colour is --darkMain while dark mode is on and it is set, else --main.
// `window.mainColor` and --main-rgb follow it once tracking has started.
import { ref } from 'vue';
import { usePlainStorage } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import { colorChannels } from '@/utils/text';
import { themeColors, type ThemeColor } from './table';

export { themeColors as colors };

export const mainColor = ref('#27b148');

let themeIndex: ReturnType<typeof usePlainStorage<number>> | null = null;

// The stored theme index (plain entry "themeColorIndex").
export function themeIndexRef() {
  return (themeIndex ??= usePlainStorage('themeColorIndex', 0));
}

function bodyVar(name: string): string {
  return document.body.style.getPropertyValue(name).trim();
}

export function isDark(): boolean {
  return document.documentElement.classList.contains('dark');
}

// The effective main colour from the body's variables.
export function effectiveMainColor(): string {
  const dark = bodyVar('--darkMain');
  return isDark() && dark ? dark : bodyVar('--main') || mainColor.value;
}

export function setMainRgb(color: string): void {
  const rgb = colorChannels(color)?.join(',');
  // Unchanged values are not written again: the body's style is watched.
  if (rgb && bodyVar('--main-rgb') !== rgb) document.body.style.setProperty('--main-rgb', rgb);
}

export function toggleTheme(entry: ThemeColor): void {
  const controlBg = entry.colors ? `linear-gradient(65deg, ${entry.colors.join(',')})` : (entry.controlBg ?? '');
  const at = themeColors.indexOf(entry);
  if (at >= 0) themeIndexRef().value = at;
  mainColor.value = entry.main;
  document.body.style.setProperty('--main', entry.main);
  if (controlBg) document.body.style.setProperty('--controlBg', controlBg);
  setMainRgb(entry.main);
  window.mainColor = entry.main;
  pageBus.emit('toggerThemeColor', entry);
}

// From 200 ms after start `window.mainColor` follows the effective main colour, from 400 ms
// --main-rgb does: whenever the body's style or the dark mode changes.
export function trackMainColor(): () => void {
  let followColor = false;
  let followRgb = false;
  const update = () => {
    const color = effectiveMainColor();
    if (followColor) {
      mainColor.value = color;
      window.mainColor = color;
    }
    if (followRgb) setMainRgb(color);
  };
  const observer = new MutationObserver(update);
  observer.observe(document.body, { attributes: true, attributeFilter: ['style'] });
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
  const a = setTimeout(() => {
    followColor = true;
    update();
  }, 200);
  const b = setTimeout(() => {
    followRgb = true;
    update();
  }, 400);
  return () => {
    observer.disconnect();
    clearTimeout(a);
    clearTimeout(b);
  };
}

declare global {
  interface Window {
    mainColor?: string;
  }
}
