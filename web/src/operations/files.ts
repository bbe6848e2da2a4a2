// Copying files from the PC into phones' albums: the import (every file to every phone, one pair
// at a time) and the distribution (a few files per phone, in number order, all at once).
import { invokeAny } from '@/native/invoke';
import { importEntry, type ImportFile } from './installQueue';
import { isAvailable, type Phone } from './runner';

const pictureEnding = /\.(jpg|jpeg|png|gif|bmp|webp|tiff|svg)$/i;

// Pictures arrive as photos, every other file as a video.
export function mediaCommand(path: string): 'push_photo' | 'push_video' {
  return pictureEnding.test(path) ? 'push_photo' : 'push_video';
}

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface PairReport {
  msg: unknown;
  params: { serial: string; path: string };
  dI: number;
  j: number;
  device: Phone;
  total: number;
  count: number;
}

function replyText(reply: unknown): unknown {
  return reply === undefined || reply === null || reply === '' ? 'OK' : reply;
}

// Every file to every phone: in file order, within a file in phone order, one pair at a time.
export async function pushFiles(files: ImportFile[], phones: Phone[], callback: (report: PairReport) => void, call: Call = invokeAny): Promise<void> {
  const total = files.length * phones.length;
  let count = 0;
  for (let j = 0; j < files.length; j++) {
    const file = files[j]!;
    for (let dI = 0; dI < phones.length; dI++) {
      const device = phones[dI]!;
      const params = { serial: device.serial, path: file.dir };
      let msg: unknown;
      try {
        msg = replyText(await call(mediaCommand(file.dir), params));
      } catch (error) {
        msg = typeof error === 'string' ? error : 'error';
      }
      count++;
      callback({ msg, params, dI, j, device, total, count });
    }
  }
}

export interface PlanEntry {
  device: Phone;
  files: ImportFile[];
}

// Phone k gets files k·n … k·n+n−1; files past the last phone's slice are not sent.
export function distributionPlan(files: ImportFile[], phones: Phone[], perPhone: number): PlanEntry[] {
  const n = Math.max(1, Math.min(10, Math.floor(perPhone) || 1));
  return phones.map((device, k) => ({ device, files: files.slice(k * n, k * n + n) }));
}

export function plannedCount(plan: PlanEntry[]): number {
  return plan.filter((e) => isAvailable(e.device)).reduce((sum, e) => sum + e.files.length, 0);
}

// Starts every file of every available phone at once; reports each as it finishes.
export async function distributeFiles(
  plan: PlanEntry[],
  hooks: { before(x: { device: Phone; file: ImportFile }): void; handler(report: Omit<PairReport, 'params'> & { params: ImportFile }): void },
  call: Call = invokeAny,
): Promise<void> {
  const entries = plan.filter((e) => isAvailable(e.device));
  const total = entries.reduce((sum, e) => sum + e.files.length, 0);
  let count = 0;
  await Promise.all(
    entries.flatMap((entry, dI) =>
      entry.files.map(async (file, j) => {
        hooks.before({ device: entry.device, file });
        let msg: unknown;
        try {
          msg = replyText(await call(mediaCommand(file.dir), { serial: entry.device.serial, path: file.dir }));
        } catch (error) {
          msg = typeof error === 'string' ? error : 'error';
        }
        count++;
        hooks.handler({ msg, params: file, dI, j, device: entry.device, total, count });
      }),
    ),
  );
}

// Appends chosen paths to a file list, keeping one entry per full path.
export function addFiles(list: ImportFile[], paths: string[]): ImportFile[] {
  const out = [...list];
  const seen = new Set(out.map((f) => f.dir));
  for (const path of paths) {
    if (seen.has(path)) continue;
    seen.add(path);
    out.push(importEntry(path));
  }
  return out;
}

// The phones a distribution deals to: the selection by number, else the current phone alone.
export function distributionPhones(selected: Phone[], current: Phone | null): Phone[] {
  const list = [...selected].sort((a, b) => (Number(a.sort) || 0) - (Number(b.sort) || 0));
  if (list.length) return list;
  return current ? [current] : [];
}
