// Dark mode: the plain entry "dark" decides; the root element carries "dark" or "light" and the UI
// library its dark theme. On a brand's first start it takes the system's preference at once, and
// at any start it follows later changes of that preference.
import { watch, type Ref } from 'vue';
import { usePlainStorage } from '@/composables/storage';
import { darkTheme, uiTheme } from './ui';

let dark: Ref<boolean> | null = null;

export function darkMode(): Ref<boolean> {
  return (dark ??= usePlainStorage('dark', false));
}

export function installDarkMode(firstStart: boolean): () => void {
  const value = darkMode();
  const media = window.matchMedia?.('(prefers-color-scheme: dark)');
  if (firstStart && media) value.value = media.matches;
  const apply = (on: boolean) => {
    const root = document.documentElement;
    root.classList.toggle('dark', on);
    root.classList.toggle('light', !on);
    root.style.colorScheme = on ? 'dark' : 'light';
    uiTheme.value = on ? darkTheme : null;
  };
  apply(value.value);
  const stop = watch(value, apply);
  const follow = (e: MediaQueryListEvent) => (value.value = e.matches);
  media?.addEventListener?.('change', follow);
  return () => {
    stop();
    media?.removeEventListener?.('change', follow);
  };
}

// Switches dark mode, through a view transition when the web view has one.
export function toggleDark(): void {
  const value = darkMode();
  const flip = () => {
    value.value = !value.value;
  };
  const doc = document as Document & { startViewTransition?: (update: () => void) => unknown };
  if (typeof doc.startViewTransition === 'function') doc.startViewTransition(flip);
  else flip();
}
