// Page-wide keys, mouse and focus: browser keys that must not act in the program's window, the
// modifier state, the web view's own context menu, and the "cancel:" signals that tell gestures in
// progress to stop.
import { reactive } from 'vue';
import { setFullscreen, isFullscreen } from '@/native/shell';
import type { PageState } from '@/stores/pageState';
import type { SettingsStore } from '@/stores/settings';
import { pageBus } from '@/utils/emitter';

export const modifiers = reactive({ alt: false, shift: false, ctrl: false, meta: false });

function setModifiers(e: KeyboardEvent): void {
  modifiers.alt = e.altKey;
  modifiers.shift = e.shiftKey;
  modifiers.ctrl = e.ctrlKey;
  modifiers.meta = e.metaKey;
}

function clearModifiers(): void {
  modifiers.alt = modifiers.shift = modifiers.ctrl = modifiers.meta = false;
}

// What a key press does before the page's own listeners see it.
export type KeyVerdict = 'pass' | 'cancel' | 'block';

// 'block': default action prevented and no other listener sees it; 'cancel': default action
// prevented, other listeners still see it; 'pass': left alone.
export function browserKeyVerdict(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>): KeyVerdict {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (key === 'F5') return 'block';
  // Developer tools of the web view (WebKitGTK and Chromium).
  if (key === 'F12') return 'block';
  if (e.ctrlKey && e.shiftKey && ['i', 'j', 'c'].includes(key)) return 'block';
  if (e.ctrlKey && !e.altKey && !e.metaKey) {
    if (key === 'r') return e.shiftKey ? 'block' : 'cancel';
    if (['p', 'f', 'g', 'u'].includes(key)) return 'block';
  }
  // Alt alone would open the window menu.
  if (e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey) return 'block';
  return 'pass';
}

export function installPageKeys(state: PageState, settings: SettingsStore): () => void {
  const root = document.documentElement;
  const cancel = (reason: 'keyup' | 'visibilitychange' | 'blur') => {
    state.screen.altKey = false;
    state.screen.shiftKey = false;
    pageBus.emit(`cancel:${reason}`);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    state.screen.altKey = e.altKey;
    state.screen.shiftKey = e.shiftKey;
    setModifiers(e);
    if (e.key === 'F11') {
      e.preventDefault();
      isFullscreen()
        .then((full) => setFullscreen(!full))
        .catch((error: unknown) => console.error('full screen', error));
      return;
    }
    const verdict = browserKeyVerdict(e);
    if (verdict === 'pass') return;
    e.preventDefault();
    if (verdict === 'block') e.stopImmediatePropagation();
  };
  const onKeyUp = (e: KeyboardEvent) => {
    setModifiers(e);
    cancel('keyup');
  };
  const onVisibility = () => {
    state.visibility = document.visibilityState;
    if (document.visibilityState === 'hidden') {
      clearModifiers();
      cancel('visibilitychange');
    }
  };
  const onBlur = () => {
    clearModifiers();
    cancel('blur');
  };
  const onMouseDown = (e: MouseEvent) => {
    state.screen.x = e.clientX;
    state.screen.y = e.clientY;
  };
  const onContextMenu = (e: Event) => e.preventDefault();
  // Ctrl+wheel changes the size of the small screens by one step.
  const onWheel = (e: WheelEvent) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    if (e.deltaY > 0 && settings.monitor.size > 0) settings.monitor.size -= 1;
    else if (e.deltaY < 0 && settings.monitor.size < 18) settings.monitor.size += 1;
    state.renderImage = false;
  };

  root.addEventListener('keydown', onKeyDown, true);
  root.addEventListener('keyup', onKeyUp, true);
  root.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('blur', onBlur);
  window.addEventListener('mousedown', onMouseDown, true);
  window.addEventListener('wheel', onWheel, { passive: false });
  return () => {
    root.removeEventListener('keydown', onKeyDown, true);
    root.removeEventListener('keyup', onKeyUp, true);
    root.removeEventListener('contextmenu', onContextMenu);
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('blur', onBlur);
    window.removeEventListener('mousedown', onMouseDown, true);
    window.removeEventListener('wheel', onWheel);
  };
}

// Keys typed while the focused element, or one of its five nearest ancestors, carries the class
// "disabledControl" are not forwarded to phones. The answer is kept per element.
const controlDisabled = new WeakMap<Element, boolean>();

export function isControlDisabled(element: Element | null): boolean {
  if (!element) return false;
  const known = controlDisabled.get(element);
  if (known !== undefined) return known;
  let at: Element | null = element;
  let found = false;
  for (let depth = 0; at && depth < 6; depth++, at = at.parentElement) {
    if (at.classList.contains('disabledControl')) {
      found = true;
      break;
    }
  }
  controlDisabled.set(element, found);
  return found;
}
