// Running one operation on many phones: the per-phone runner, the seams to the parts of the page
// that decide which phones an operation reaches (control targets, running tasks), and the local
// platform with its dispatcher (`window.GroupController`) that every menu and panel calls.
import type { PagePhone } from '@/stores/devices';

export type Phone = PagePhone;

// Timers are injectable so that tests drive pauses and batches themselves.
export interface Clock {
  sleep(ms: number): Promise<void>;
  now(): number;
  random(): number;
}
export const realClock: Clock = {
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
  random: () => Math.random(),
};
let clock: Clock = realClock;
export function useClock(next: Clock | null): void {
  clock = next ?? realClock;
}
export function getClock(): Clock {
  return clock;
}

// What the operations read from the rest of the page. The input side owns the control targets and
// the automation owns the task state; until they are bound the defaults below answer.
export interface OperationSeams {
  // The phones an input or an operation on "the phones under control" reaches.
  controlTargets(): Phone[];
  // The selection: selected, online, shown, not closed phones, the current phone first.
  selection(): Phone[];
  // The unfiltered selection list (current phone first).
  selectionList(): Phone[];
  // The type of the task a phone runs ("action", "autoTouch" …), or undefined.
  taskType(phone: Phone): string | undefined;
  // Delay sync (milliseconds between phones, 0 when off) and random delay ([min, max] ms or
  // undefined when off) for one kind of operation ("launchApp" …).
  delaySync(kind: string): number;
  randomDelay(kind: string): [number, number] | undefined;
  // True while "操控小屏" is on: the platform then acts on the selection list.
  smoothControl(): boolean;
}

const defaults: OperationSeams = {
  controlTargets: () => [],
  selection: () => [],
  selectionList: () => [],
  taskType: () => undefined,
  delaySync: () => 0,
  randomDelay: () => undefined,
  smoothControl: () => false,
};
let seams: OperationSeams = { ...defaults };
export function bindOperations(next: Partial<OperationSeams> | null): void {
  seams = { ...defaults, ...(next ?? {}) };
}
export function operationSeams(): OperationSeams {
  return seams;
}

// Calls fn(phone, index) for each phone in order without waiting for its result; with a pause it
// waits that long after each call. The results (promises or values) come back in phone order.
export async function runOnDevices<T>(
  fn: (phone: Phone, index: number) => T,
  phones: Phone[] = seams.controlTargets(),
  delayMs = 0,
): Promise<T[]> {
  const results: T[] = [];
  for (let i = 0; i < phones.length; i++) {
    results.push(fn(phones[i]!, i));
    if (delayMs) await clock.sleep(delayMs);
  }
  return results;
}

// A phone operations can reach: shown, online, not closed, a phone of the local list.
export function isAvailable(phone: Phone | undefined | null): boolean {
  if (!phone) return false;
  return !phone.hide && phone.status === 'online' && !phone.close && !(Number(phone.mode) >= 10);
}

// The phone is driven by accessibility (other product paths): never in this product.
export function isAccessible(phone: Phone): boolean {
  return phone.isAccessible === true;
}

export function isOnline(phone: Phone): boolean {
  return phone.status === 'online';
}

// Padded phone number as the dialogs show it.
export function padNumber(sort: unknown): string {
  const text = String(sort ?? '');
  return text.length < 2 ? text.padStart(2, '0') : text;
}

// Waits for every promise, successful or not.
export async function settleAll(list: unknown[]): Promise<void> {
  await Promise.allSettled(list.map((v) => Promise.resolve(v)));
}
