// Folding of the control panel and its temporary show while folded.
//
// The fold button toggles `mainFold`; while folded, pointing at the panel icon of the side bar
// shows the panel for a while: leaving the icon hides it 200 ms later unless the pointer enters
// the panel first; leaving the panel hides it at once, except into one of the panel's floating
// menus (it then hides when the pointer next moves over something that is neither), while a panel
// function is open, or, with the panel on the right, out through the window's last 20 px.
import { onScopeDispose, watch } from 'vue';
import type { PageState } from '@/stores/pageState';
import type { SettingsStore } from '@/stores/settings';

export const panelFloatClass = 'main-panel-float';
export const iconLeaveMs = 200;
export const foldEndMs = 300;
export const rightEdgePx = 20;

function insideFloat(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`.${panelFloatClass}`) !== null;
}

export function usePanelFold(state: PageState, settings: SettingsStore, panel: () => HTMLElement | null) {
  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  let awaitingMove: ((e: MouseEvent) => void) | null = null;

  const cancelHide = () => {
    if (hideTimer !== undefined) clearTimeout(hideTimer);
    hideTimer = undefined;
  };
  const stopAwaiting = () => {
    if (awaitingMove) window.removeEventListener('mousemove', awaitingMove);
    awaitingMove = null;
  };
  const hide = () => {
    cancelHide();
    stopAwaiting();
    state.mainTemporaryShow = false;
  };

  function toggleFold(): void {
    state.mainFold = !state.mainFold;
    hide();
  }

  // 300 ms after folding `mainFoldEnd` becomes true again, for animations that wait for the fold.
  let endTimer: ReturnType<typeof setTimeout> | undefined;
  watch(
    () => state.mainFold,
    (folded) => {
      if (endTimer !== undefined) clearTimeout(endTimer);
      if (!folded) return;
      state.mainFoldEnd = false;
      endTimer = setTimeout(() => (state.mainFoldEnd = true), foldEndMs);
    },
  );

  function enterIcon(): void {
    if (!state.mainFold) return;
    cancelHide();
    stopAwaiting();
    state.mainTemporaryShow = true;
  }

  function leaveIcon(): void {
    if (!state.mainTemporaryShow) return;
    cancelHide();
    hideTimer = setTimeout(hide, iconLeaveMs);
  }

  function enterPanel(): void {
    state.mainPanelHover = true;
    cancelHide();
    stopAwaiting();
  }

  function leavePanel(e: MouseEvent): void {
    state.mainPanelHover = false;
    if (!state.mainTemporaryShow) return;
    if (state.mainFunctionShow) return;
    if (settings.placement === 'right' && e.clientX >= window.innerWidth - rightEdgePx) return;
    if (insideFloat(e.relatedTarget)) {
      stopAwaiting();
      awaitingMove = (m: MouseEvent) => {
        const el = panel();
        const target = m.target as Node | null;
        if (insideFloat(m.target) || (el && target && el.contains(target))) return;
        hide();
      };
      window.addEventListener('mousemove', awaitingMove);
      return;
    }
    hide();
  }

  onScopeDispose(() => {
    cancelHide();
    stopAwaiting();
    if (endTimer !== undefined) clearTimeout(endTimer);
  });

  return { toggleFold, enterIcon, leaveIcon, enterPanel, leavePanel, hide };
}
