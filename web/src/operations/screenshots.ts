// Screenshots of many phones: to the PC (one PNG per phone in the program's cache folder, clicks
// within 100 ms gathered into one batch) and into the phones' own albums.
import { invokeAny } from '@/native/invoke';
import { getClock, operationSeams, settleAll, type Phone } from './runner';

const pad = (n: number) => String(n).padStart(2, '0');

// YYYY_MM_DD_HH_mm_ss in local time.
export function batchTime(date: Date): string {
  return [date.getFullYear(), pad(date.getMonth() + 1), pad(date.getDate()), pad(date.getHours()), pad(date.getMinutes()), pad(date.getSeconds())].join('_');
}

// number_time_random.png, the random part 1000 … 9999.
export function screenshotName(sort: unknown, time: string, random: number): string {
  const part = 1000 + Math.min(8999, Math.floor(random * 9000));
  return `${String(sort ?? '')}_${time}_${part}.png`;
}

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// The screenshot folder: the program's cache folder + Screenshot/temp/screenshot.
export async function screenshotFolder(call: Call = invokeAny): Promise<string> {
  const path = await call('plugin:path|resolve_directory', { directory: 'Cache', path: 'Screenshot/temp/screenshot' });
  return String(path);
}

// Gathers PC-screenshot requests for 100 ms and takes one batch of them.
export class ScreenshotBatcher {
  private gathered: Phone[] = [];
  private timer: ReturnType<typeof setTimeout> | undefined;
  private waiting: (() => void)[] = [];
  constructor(private readonly call: Call = invokeAny) {}

  request(phone?: Phone): Promise<void> {
    if (phone) this.gathered.push(phone);
    this.timer ??= setTimeout(() => {
      this.timer = undefined;
      const phones = this.gathered.splice(0);
      const waiting = this.waiting.splice(0);
      this.shoot(phones).finally(() => waiting.forEach((w) => w()));
    }, 100);
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // One batch: the folder made first, one time part, a random part per phone, all phones at once.
  async shoot(phones: Phone[]): Promise<string[]> {
    const seams = operationSeams();
    let targets = phones;
    if (!targets.length) targets = seams.controlTargets();
    if (!targets.length) targets = seams.selection();
    let folder = '';
    try {
      folder = await screenshotFolder(this.call);
      await this.call('plugin:fs|mkdir', { path: folder, options: { recursive: true } });
    } catch (error) {
      console.error('screenshot folder', error);
    }
    const clock = getClock();
    const time = batchTime(new Date(clock.now()));
    const paths = targets.map((p) => `${folder}/${screenshotName(p.sort, time, clock.random())}`);
    await settleAll(targets.map((p, i) => this.call('screenshot', { serial: p.serial, outFile: paths[i] })));
    return paths;
  }
}

// One success message 500 ms after the last of quick clicks.
export function debounced(fn: () => void, ms = 500): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      fn();
    }, ms);
  };
}

// Screenshots into the phones' albums: the control targets, else the selection.
export async function screenshotToAlbums(call: Call = invokeAny): Promise<boolean> {
  const seams = operationSeams();
  let targets = seams.controlTargets();
  if (!targets.length) targets = seams.selection();
  if (!targets.length) return false;
  await settleAll(targets.map((p) => call('screenshot_push', { serial: p.serial })));
  return true;
}
