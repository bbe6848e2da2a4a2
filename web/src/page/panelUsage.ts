// Usage events of the control panel: its layout once a day, each click of the fold button, and
// each move to the other side.
import { watch } from 'vue';
import { isFullscreen, isMaximized } from '@/native/shell';
import type { PageState } from '@/stores/pageState';
import type { SettingsStore } from '@/stores/settings';
import { reportUsage } from './usage';

export const snapshotDelayMs = 1200;

const foldStatus = (state: PageState) => (state.mainFold ? 'on' : 'off');

async function windowStatus(): Promise<'maximized' | 'normal'> {
  try {
    const [max, full] = await Promise.all([isMaximized(), isFullscreen()]);
    return max || full ? 'maximized' : 'normal';
  } catch {
    return 'normal';
  }
}

export function reportFoldClick(state: PageState, settings: SettingsStore): Promise<boolean> {
  return reportUsage('control_panel_auto_hide_click', {
    auto_hide_status: foldStatus(state),
    panel_position: settings.placement,
  });
}

export function startPanelUsage(state: PageState, settings: SettingsStore): () => void {
  const timer = setTimeout(async () => {
    await reportUsage(
      'control_panel_config_snapshot',
      { auto_hide_status: foldStatus(state), panel_position: settings.placement, window_status: await windowStatus() },
      { oncePerDayKey: 'control_panel_config_snapshot' },
    );
  }, snapshotDelayMs);
  const stop = watch(
    () => settings.placement,
    (now, before) => {
      if (now === before) return;
      void reportUsage('control_panel_position_change', {
        old_position: before,
        new_position: now,
        auto_hide_status: foldStatus(state),
      });
    },
  );
  return () => {
    clearTimeout(timer);
    stop();
  };
}
