// The rules that keep the settings store consistent while the page runs: the stream settings are
// held in their ranges and handed on to the wall, the view kinds keep their own limits, the
// number of small-screen columns becomes a CSS variable, and an old unbranded "config" entry is
// taken over.
import { watch, type WatchStopHandle } from 'vue';
import { pageBus } from '@/utils/emitter';
import { isPlainObject } from '@/utils/json';
import type { PageState, TagType } from './pageState';
import { clamp, streamLimits, type SettingsStore } from './settings';

// What the wall does with changed stream settings. The wall sets these when it loads.
export interface WallStreamControl {
  applyQualities(): void;
  applySize(kind: 'big' | 'small', size: number): void;
  applyFps(fps: number): void;
}

export const wallStream: { control: WallStreamControl | null } = { control: null };

export const timing = {
  streamWatchFrom: 1000,
  streamSettle: 500,
  tagTypeQuiet: 600,
  fpsWatchFrom: 4000,
  fpsQuiet: 1000,
  legacyTakeOver: 500,
};

const remoteMonitorMax = 11;
const remoteFpsMax = 15;

function isRemote(tagType: TagType): boolean {
  return tagType === 'cloud' || tagType === 'virtual';
}

export function startSettingsRules(settings: SettingsStore, state: PageState): () => void {
  const stops: WatchStopHandle[] = [];
  const timers: ReturnType<typeof setTimeout>[] = [];
  const later = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));

  // Stream settings: 500 ms after the last change a value outside its range is set to the
  // nearest bound; the change is handed on unless the view kind changed just now.
  later(timing.streamWatchFrom, () => {
    const watchStream = (group: 'screen' | 'monitor', field: 'size' | 'quality') => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      stops.push(
        watch(
          () => settings[group][field],
          () => {
            if (timer !== undefined) clearTimeout(timer);
            timer = setTimeout(() => {
              timer = undefined;
              const limits = streamLimits[`${group}.${field}`];
              const value = clamp(Number(settings[group][field]), limits);
              if (value !== settings[group][field]) settings[group][field] = value;
              if (Date.now() - state.tagTypeTime <= timing.tagTypeQuiet) return;
              const wall = wallStream.control;
              if (!wall) return;
              if (field === 'quality') wall.applyQualities();
              else if (group === 'screen') wall.applySize('big', value + 10);
              else wall.applySize('small', value);
            }, timing.streamSettle);
          },
        ),
      );
    };
    watchStream('screen', 'size');
    watchStream('screen', 'quality');
    watchStream('monitor', 'size');
    watchStream('monitor', 'quality');
  });

  later(timing.fpsWatchFrom, () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    stops.push(
      watch(
        () => settings.smailFps,
        (fps) => {
          if (timer !== undefined) clearTimeout(timer);
          timer = setTimeout(() => wallStream.control?.applyFps(fps), timing.fpsQuiet);
        },
      ),
    );
  });

  // View-kind limits. The last values of the local view and of the remote views are remembered
  // apart and restored when the view kind changes.
  const remembered = {
    local: { monitor: settings.monitor.size, fps: settings.smailFps },
    remote: {
      monitor: Math.min(settings.monitor.size, remoteMonitorMax),
      fps: Math.min(settings.smailFps, remoteFpsMax),
    },
  };
  const holdLimits = () => {
    const remote = isRemote(state.tagType);
    if (remote && settings.monitor.size > remoteMonitorMax) settings.monitor.size = remoteMonitorMax;
    if (state.tagType !== 'local' && settings.smailFps > remoteFpsMax) settings.smailFps = remoteFpsMax;
    const slot = remote ? remembered.remote : remembered.local;
    slot.monitor = settings.monitor.size;
    slot.fps = settings.smailFps;
  };
  holdLimits();
  stops.push(watch(() => [settings.monitor.size, settings.smailFps], holdLimits, { flush: 'sync' }));
  stops.push(
    watch(
      () => state.tagType,
      (now, before) => {
        if (isRemote(now) === isRemote(before)) return holdLimits();
        // Copied first: each assignment below records the values of the new view kind.
        const { monitor, fps } = isRemote(now) ? remembered.remote : remembered.local;
        settings.monitor.size = monitor;
        settings.smailFps = fps;
        holdLimits();
      },
      { flush: 'sync' },
    ),
  );

  // Columns of small screens.
  const applyColumns = () => {
    const columns = settings.smallColNumFixed ? String(settings.smallColNum) : '100';
    document.body.style.setProperty('--small-col-num', columns);
  };
  applyColumns();
  stops.push(watch(() => [settings.smallColNumFixed, settings.smallColNum], applyColumns));

  // An unbranded "config" entry of older versions is merged in once and deleted.
  later(timing.legacyTakeOver, () => {
    const raw = localStorage.getItem('config');
    if (raw === null) return;
    try {
      const legacy: unknown = JSON.parse(raw);
      if (!isPlainObject(legacy)) return;
      settings.$patch(legacy as never);
      localStorage.removeItem('config');
    } catch {
      // not a settings record: left alone
    }
  });

  return () => {
    for (const stop of stops) stop();
    for (const timer of timers) clearTimeout(timer);
  };
}

// Turns the fixed number of columns on or off: the wall's lists are hidden first, and their
// listeners are waited for.
export async function setFixedColumns(settings: SettingsStore, fixed: boolean): Promise<void> {
  await pageBus.emitAsync('hideAllListData');
  settings.smallColNumFixed = fixed;
}
