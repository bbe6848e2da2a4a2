// The version bookkeeping of a brand: how often the page started, the last version it saw, the
// versions it has seen and the starts per version.
import { ref, type Ref } from 'vue';
import { useBrandStorage } from '@/composables/storage';

export interface VersionBook {
  launchTotal: Ref<number>;
  version: Ref<string>;
  versionHistory: Ref<string[]>;
  versionLaunchCount: Ref<Record<string, number>>;
  // True when the running version differs from the one stored before this start.
  isJustUpdated: Ref<boolean>;
  // True when this brand had no stored version before this start.
  firstStart: boolean;
}

let book: (VersionBook & { recorded: boolean }) | null = null;

// Counts this start; once per page life.
export function versionBook(): VersionBook {
  if (book) return book;
  const launchTotal = useBrandStorage('launchTotal', -1);
  const version = useBrandStorage('version', '');
  const versionHistory = useBrandStorage<string[]>('versionHistory', []);
  const versionLaunchCount = useBrandStorage<Record<string, number>>('versionLaunchCount', {});
  const firstStart = version.value === '';
  launchTotal.value += 1;
  if (version.value) {
    versionLaunchCount.value = { ...versionLaunchCount.value, [version.value]: (versionLaunchCount.value[version.value] ?? 0) + 1 };
  }
  book = {
    launchTotal,
    version,
    versionHistory,
    versionLaunchCount,
    isJustUpdated: ref(false),
    firstStart,
    recorded: false,
  };
  return book;
}

// Records the running version (once per page life): whether it changed since the last start,
// and the history and start count of the new version.
export function recordVersion(running: string): void {
  const b = versionBook() as VersionBook & { recorded: boolean };
  if (b.recorded || !running) return;
  b.recorded = true;
  b.isJustUpdated.value = b.version.value !== running;
  if (!b.isJustUpdated.value) return;
  b.version.value = running;
  if (!b.versionHistory.value.includes(running)) b.versionHistory.value = [...b.versionHistory.value, running];
  if (b.versionLaunchCount.value[running] === undefined)
    b.versionLaunchCount.value = { ...b.versionLaunchCount.value, [running]: 1 };
}

// "3.5.0" → "3.5"; "3.5.59" stays.
export function shortVersion(version: string): string {
  const parts = version.split('.');
  return parts.length === 3 && parts[2] === '0' ? `${parts[0]}.${parts[1]}` : version;
}

export function resetVersionBook(): void {
  book = null;
}
