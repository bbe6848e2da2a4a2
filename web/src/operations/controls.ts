// Operations on the phones themselves: reboot, lock and unlock, reading many pasteboards into one
// list, and dealing lines of text out over phones (typed or into their pasteboards).
import { invokeAny } from '@/native/invoke';
import { temps } from '@/stores/devices';
import { isAvailable, operationSeams, padNumber, settleAll, type Phone } from './runner';

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

// Reboots the phones that run no task, all at once; each leaves the phone list 500 ms after its
// command returns (it comes back when it connects again).
export async function rebootPhones(phones: Phone[], remove: (serial: string) => void, call: Call = invokeAny): Promise<Phone[]> {
  const seams = operationSeams();
  const targets = phones.filter((p) => !seams.taskType(p));
  await settleAll(
    targets.map(async (p) => {
      try {
        await call('reboot', { serial: p.serial });
      } finally {
        setTimeout(() => remove(p.serial), 500);
      }
    }),
  );
  return targets;
}

// lock 1 locks, 2 unlocks; every phone at once, without waiting.
export function setLock(serials: string[], lock: 1 | 2, call: Call = invokeAny): void {
  for (const serial of serials) call('lock_screen', { serial, lock }).catch((e: unknown) => console.error('lock_screen', e));
}

export async function screenLocked(serial: string, call: Call = invokeAny): Promise<boolean> {
  try {
    const reply = await call('screen_locked', { serial });
    return reply === true || reply === 'true';
  } catch {
    return false;
  }
}

export interface PasteboardRow {
  sort: unknown;
  name: string;
  serial: string;
  text: string;
}

export function pasteboardText(reply: unknown): string {
  let value = reply;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return '';
    }
  }
  if (value && typeof value === 'object' && typeof (value as { value?: unknown }).value === 'string') return (value as { value: string }).value;
  return '';
}

export function rowPrefix(row: PasteboardRow): string {
  return `${padNumber(row.sort)}-${row.name}：`;
}
export function joinRows(rows: PasteboardRow[], withPrefix = true): string {
  return rows.map((r) => (withPrefix ? `${rowPrefix(r)}\n${r.text}` : r.text)).join('\n\n');
}

// Reads every phone's pasteboard at once; rows for the phones the store knows, in asked order.
export async function readPasteboards(phones: Phone[], known: (serial: string) => Phone | undefined, call: Call = invokeAny): Promise<PasteboardRow[]> {
  const replies = await Promise.allSettled(phones.map((p) => call('pull_pasteboard', { serial: p.serial })));
  const rows: PasteboardRow[] = [];
  phones.forEach((p, i) => {
    const phone = known(p.serial);
    if (!phone) return;
    const r = replies[i]!;
    rows.push({ sort: phone.sort, name: String(phone.name ?? ''), serial: phone.serial, text: r.status === 'fulfilled' ? pasteboardText(r.value) : '' });
  });
  return rows;
}

// Splits the text distribution's source into lines of parts. An invalid regular expression keeps
// the lines whole and reports itself, so the field can be marked.
export function splitLines(content: string, separator: string, isReg: boolean): { lines: string[][]; invalid: boolean } {
  const source = content.split(/\r?\n/).filter((l) => l !== '');
  if (isReg) {
    if (separator === '') return { lines: source.map((l) => [l]), invalid: false };
    let pattern: RegExp;
    try {
      pattern = new RegExp(separator);
    } catch {
      return { lines: source.map((l) => [l]), invalid: true };
    }
    return { lines: source.map((l) => l.split(pattern)), invalid: false };
  }
  return { lines: source.map((l) => (separator === '' ? [...l] : l.split(separator))), invalid: false };
}

export function columnCount(lines: string[][]): number {
  return Math.max(1, Math.min(5, Math.max(0, ...lines.map((l) => l.length))));
}

export function dialogWidth(columns: number): number {
  return Math.max(460, 250 * columns + 12 * (columns - 1) + 45);
}

// Types the text (asTyping) or writes it into the phone's pasteboard, once at a time per phone.
export type TypeText = (phone: Phone, text: string) => void;
export async function textDistribution(phone: Phone, text: string, asTyping: boolean, typeText: TypeText, call: Call = invokeAny): Promise<void> {
  if (asTyping) {
    typeText(phone, text);
    return;
  }
  const key = phone.onlySerial ?? phone.serial;
  const flags = (temps[key] ??= {});
  if (flags.notAllowed) return;
  flags.notAllowed = true;
  try {
    await call('push_pasteboard', { text, serial: phone.serial });
  } catch (error) {
    console.error('push_pasteboard', error);
  } finally {
    flags.notAllowed = false;
  }
}

// A column button: down the lines until a line has no phone; skips unavailable phones, phones
// busy with a task other than automatic swiping, and empty parts. Returns the number reached.
export function distributeColumn(lines: string[][], column: number, phones: Phone[], send: (phone: Phone, part: string) => void): number {
  const seams = operationSeams();
  let count = 0;
  for (let k = 0; k < lines.length; k++) {
    const phone = phones[k];
    if (!phone) break;
    if (!isAvailable(phone)) continue;
    const task = seams.taskType(phone);
    if (task && task !== 'autoTouch') continue;
    const part = lines[k]![column] ?? '';
    if (!part) continue;
    send(phone, part);
    count++;
  }
  return count;
}

export interface ExportDeps {
  // The phones of the selection (`selectAll`), asked when no phones are named.
  selection(): Phone[];
  known(serial: string): Phone | undefined;
  // Shows the closable loading message (no time-out); returns what closes it.
  loading(text: string): { destroy(): void };
  call?: Call;
}

// "导出粘贴板": reads the pasteboards of the named phones (else the selection) with one loading
// message, closing one left from an earlier export. onOk gets the joined text, or the rows for
// type "array". False when nothing was asked (text selected in the page, or no phones).
export function createPasteboardExport(deps: ExportDeps) {
  let shown: { destroy(): void } | undefined;
  return async function exportPasteboards(opts: {
    onOk(result: string | PasteboardRow[], phones: Phone[]): void;
    deviceArray?: Phone[];
    type?: 'string' | 'array';
  }): Promise<boolean> {
    if (globalThis.getSelection?.()?.toString()) return false;
    const phones = opts.deviceArray?.length ? opts.deviceArray : deps.selection();
    if (!phones.length) return false;
    shown?.destroy();
    const message = deps.loading(`正在获取 ${phones.length} 个手机粘贴板...`);
    shown = message;
    let rows: PasteboardRow[];
    try {
      rows = await readPasteboards(phones, deps.known, deps.call);
    } finally {
      message.destroy();
      if (shown === message) shown = undefined;
    }
    opts.onOk(opts.type === 'array' ? rows : joinRows(rows), phones);
    return true;
  };
}
