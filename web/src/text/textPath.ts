// How text reaches the phones. What the hidden phone text field receives is told apart: plain
// typing goes back to the keyboard path as key messages; text composed by an input method goes as
// one text message from the driven phone to every control target; pasted text goes to each phone
// through `paste_text`, long pastes through the paste-text dialog. Times come from the clock, so
// the 100, 300 and 500 ms rules are testable.
import { getClock, type Clock, type Phone } from '@/operations/runner';
import { TextControlMessage } from '@/wire/control';
import { readPasteboards } from '@/operations/controls';

export const PASTE_WINDOW_MS = 300;
export const TYPING_WINDOW_MS = 100;
export const FOCUS_WINDOW_MS = 300;
export const ENTER_AFTER_PASTE_MS = 500;
export const SHORT_PASTE = 50;
export const ENTER_WAIT_KEY = 'kefubaoliaotianbaoEnterWaitTime';
export const DEFAULT_ENTER_WAIT_MS = 1000;

export type Call = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface TextPathContext {
  // The selected phones, and the phone being driven (its input controller sends composed text).
  selected(): Phone[];
  controlPhone(): Phone | null;
  // The phones one input reaches, first the driven one.
  targets(): Phone[];
  hasSmallView(serial: string): boolean;
  runsStartedAction(phone: Phone): boolean;
  // A task (scheduled, automatic swipes, script) runs on the phone.
  taskRunning(phone: Phone): boolean;
  // The per-phone flag set while a paste runs on it.
  flags(phone: Phone): Record<string, unknown>;
  call: Call;
  emit(name: string, payload?: unknown): void;
  tooLong(): void;
  openPasteDialog(): void;
  // Sends a text message from the driven phone to the control targets with the keyboard's delays.
  sendComposed(bytes: Uint8Array, text: string): void;
  // Sends a quick reply's text message to one phone now.
  sendText(phone: Phone, bytes: Uint8Array): void;
  quickReplyDelay(): { staggerMs: number; random: boolean; range: [number, number] };
  enterWait(): number;
  textSelected(): boolean;
  listShown(): boolean;
  writeClipboard(text: string): Promise<unknown>;
}

export type TextKind = 'paste' | 'composed' | 'key';

// Composed text: Chinese, CJK punctuation, full-width forms or white space in it.
const COMPOSED_CHARS = /[\u4e00-\u9fa5\u3000-\u303f\uff00-\uffef\s]/;

export interface KeyState {
  now: number;
  lastCtrlVAt: number;
  lastKeyAt: number;
  lastKey: string | undefined;
  forciblyChina?: boolean;
}

export function classify(text: string, s: KeyState): TextKind {
  if (s.now - s.lastCtrlVAt < PASTE_WINDOW_MS) return 'paste';
  if (s.forciblyChina || COMPOSED_CHARS.test(text) || s.lastKey === 'Process' || s.now - s.lastKeyAt >= TYPING_WINDOW_MS) return 'composed';
  return 'key';
}

export const textBytes = (text: string) => new TextControlMessage(text).toBuffer();
const keyOf = (p: Phone) => p.onlySerial ?? p.serial;

export class TextPath {
  lastKeyAt = -Infinity;
  lastKey: KeyboardEvent | null = null;
  lastCtrlVAt = -Infinity;
  focusChangedAt = -Infinity;
  composing = false;

  constructor(
    private readonly ctx: TextPathContext,
    private readonly clock: () => Clock = getClock,
  ) {}

  private now(): number {
    return this.clock().now();
  }

  focusChanged(): void {
    this.focusChangedAt = this.now();
  }

  // Every key press in the page.
  keyDown(e: KeyboardEvent): void {
    const now = this.now();
    const enterAfterPaste = (e.key === 'Enter' || e.code === 'Enter' || e.code === 'NumpadEnter') && now - this.lastCtrlVAt < ENTER_AFTER_PASTE_MS;
    this.lastKeyAt = now;
    this.lastKey = e;
    if (e.ctrlKey && (e.code === 'KeyV' || e.key.toLowerCase() === 'v')) this.lastCtrlVAt = now;
    if (enterAfterPaste) {
      // The pasted text reaches the phone later than this key; send Enter again after it.
      void this.clock()
        .sleep(this.ctx.enterWait())
        .then(() => this.ctx.emit('inputKeyborad', { event: e, isKeyCharacter: true }));
    }
    if (e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === 'c') void this.copyFromPhone(e);
  }

  // Ctrl+C on a phone: its pasteboard goes to the PC clipboard, unless the page has text selected.
  async copyFromPhone(e: KeyboardEvent): Promise<string | undefined> {
    if (this.ctx.textSelected() || !this.ctx.listShown()) return undefined;
    e.preventDefault();
    const phone = this.ctx.targets()[0];
    if (!phone) return undefined;
    try {
      await this.ctx.call('copy', { serial: phone.serial });
      const reply = (await this.ctx.call('pull_pasteboard', { serial: phone.serial })) as { value?: unknown } | null;
      const value = reply && typeof reply === 'object' ? reply.value : undefined;
      if (typeof value !== 'string' || value === '') return undefined;
      await this.ctx.writeClipboard(value);
      return value;
    } catch (error) {
      console.error('copy', error);
      return undefined;
    }
  }

  // "inputKeyboardWatch": the field's new text. Returns what it was taken for.
  async onText(input: string | { text: string; forciblyChina?: boolean }, clearField: () => void = () => {}): Promise<TextKind | undefined> {
    const text = typeof input === 'string' ? input : input?.text;
    const forciblyChina = typeof input === 'object' && Boolean(input?.forciblyChina);
    if (!text) return undefined;
    clearField();
    const kind = classify(text, {
      now: this.now(),
      lastCtrlVAt: this.lastCtrlVAt,
      lastKeyAt: this.lastKeyAt,
      lastKey: this.lastKey?.key,
      forciblyChina,
    });
    if (kind === 'key') {
      if (this.lastKey) this.ctx.emit('inputKeyborad', { event: this.lastKey, isKeyCharacter: true });
      return kind;
    }
    await this.deliver(text, kind === 'paste');
    return kind;
  }

  // Composed or pasted text to the phones.
  async deliver(text: string, isPaste: boolean): Promise<void> {
    if (text === ' ' || text === '\n') return;
    const isOtherTool = isPaste && this.now() - this.focusChangedAt < FOCUS_WINDOW_MS;
    const control = this.ctx.controlPhone();
    let phones = this.ctx.selected();
    // Driving one phone without a selection still reaches that phone.
    if (phones.length === 0 && control) phones = [control];
    const usable = phones.filter((p) => !this.ctx.runsStartedAction(p) && !this.ctx.flags(p).notAllowed && this.ctx.hasSmallView(p.serial));
    if (!isPaste) {
      const driven = control && usable.find((p) => keyOf(p) === keyOf(control));
      if (driven) this.ctx.sendComposed(textBytes(text), text);
      return;
    }
    if (!isOtherTool && [...text].length > SHORT_PASTE) {
      if (usable.length) {
        this.ctx.tooLong();
        this.ctx.openPasteDialog();
      }
      return;
    }
    await Promise.all(usable.map((p) => this.pasteOn(p, text)));
  }

  private async pasteOn(phone: Phone, text: string): Promise<void> {
    const flags = this.ctx.flags(phone);
    flags.notAllowed = true;
    try {
      await this.ctx.call('paste_text', { serial: phone.serial, message: text });
    } catch (error) {
      console.error('paste_text', error);
    } finally {
      flags.notAllowed = false;
    }
  }

  // A quick reply to the control targets (or the selected phones), staggered or randomly delayed
  // as the delay settings say for quick replies; phones with a running task or no view are skipped.
  async sendQuickReply(content: string | undefined | null): Promise<void> {
    if (content === undefined || content === null) return;
    let phones = this.ctx.targets();
    if (phones.length === 0) phones = this.ctx.selected();
    phones = phones.filter((p) => !this.ctx.taskRunning(p));
    const bytes = textBytes(content);
    const { staggerMs, random, range } = this.ctx.quickReplyDelay();
    const clock = this.clock();
    await Promise.all(
      phones.map(async (phone, i) => {
        if (staggerMs > 0) {
          if (i > 0) await clock.sleep(i * staggerMs);
        } else if (random && i > 0) {
          const [lo, hi] = range;
          await clock.sleep(Math.floor(lo + clock.random() * (hi - lo + 1)));
        }
        if (!this.ctx.hasSmallView(phone.serial)) return;
        this.ctx.sendText(phone, bytes);
      }),
    );
  }
}

// The rows of the pasteboards of the named phones (serials or onlySerials; unknown ones dropped),
// or of the selected phones, in phone-number order. Always answers, so the relay never waits.
export async function globalClipboardRows(
  serials: unknown,
  known: (key: string) => Phone | undefined,
  selected: () => Phone[],
  call?: (command: string, args: Record<string, unknown>) => Promise<unknown>,
) {
  const list = Array.isArray(serials) && serials.length ? serials.map((s) => known(String(s))).filter((p): p is Phone => Boolean(p)) : selected();
  const unique = [...new Map(list.map((p) => [keyOf(p), p])).values()];
  const rows = await readPasteboards(unique, (s) => unique.find((p) => p.serial === s), call);
  return rows.sort((a, b) => Number(a.sort) - Number(b.sort));
}
