// The stacking of open movable dialog windows: the one last pressed is on top (level 20, which it
// reports as focus), every other open one at level 12. Shake requests are counted per key.
import { reactive } from 'vue';

const levels = reactive<Record<string, number>>({});
export const shakeRequests = reactive<Record<string, number>>({});

export function raiseDialog(key: string): void {
  for (const k of Object.keys(levels)) levels[k] = 12;
  levels[key] = 20;
}

export function forgetDialog(key: string): void {
  delete levels[key];
}

export function dialogLevel(key: string): number {
  return levels[key] ?? 12;
}

// Plays the shake animation of the open window with this key.
export function shakeDialog(key: string): void {
  shakeRequests[key] = (shakeRequests[key] ?? 0) + 1;
}
