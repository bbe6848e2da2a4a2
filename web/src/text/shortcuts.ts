// The page's key combinations: one list of rows (gestures documented elsewhere, changeable rows
// that run a page action, one row per quick reply), stored whole in local storage, and one in-page
// registry that binds the changeable rows. Combinations act only while the window has the focus,
// no writable field has it and no combination is being entered.
export const STORE_KEY = 'globalShortcutDataKeys';
export const REBIND_MS = 300;

export interface ShortcutRow {
  type: 'row' | 'divider';
  name: string;
  title: string;
  key: string[];
  edit?: boolean;
  show?: boolean;
  smailTitle?: string;
  handler?: () => void;
  // Rows of other product paths: kept so their keys count in conflicts; they act on nothing here.
  hidden?: boolean;
}

type Def = [name: string, title: string, key: string[], edit?: boolean, show?: boolean, hidden?: boolean];
const row = ([name, title, key, edit = false, show = true, hidden = false]: Def): ShortcutRow => ({ type: 'row', name, title, key, edit, show, hidden });
const divider = (title: string, show = true): ShortcutRow => ({ type: 'divider', name: 'divider', title, key: [], show });

// The fixed and changeable rows with their default keys, in display order.
export function defaultRows(): ShortcutRow[] {
  return [
    row(['ctr+v+slot', 'shortcut.copyText', ['ctrl', 'c'], false, false]),
    row(['ctr+v+slot', 'shortcut.pasteText', ['ctrl', 'v'], false, false]),
    divider('shortcut.common'),
    row(['selectAllHomeDevice', 'shortcut.selectAll', ['ctrl', 'a']]),
    row(['shiftSelectAllHomeDevice', 'shortcut.shiftSelectAll', ['shift', 'shortcut.shiftSelectAllMouseLeft']]),
    row(['cancelSelect', 'shortcut.cancelSelect', ['shortcut.cancelSelectAction']]),
    row(['adjustSize', 'shortcut.adjustSize', ['ctrl', 'shortcut.adjustSizeAction']]),
    row(['adjustQuality', 'shortcut.adjustQuality', ['shortcut.adjustQualityAction1', 'shortcut.adjustQualityAction2']]),
    row(['oneControlDevice', 'shortcut.oneControl', ['alt']]),
    row(['twoPointerControl', 'shortcut.twoPointerControl', ['shift'], false, false, true]),
    row(['switchCurrentDevice', 'shortcut.switchCurrent', ['ctrl', 'shortcut.switchCurrentAction']]),
    row(['closeCurrentDevice', 'shortcut.closeCurrent', ['shortcut.closeCurrentAction']]),
    row(['smallControl', 'fun.smoothControl', ['ctrl', 's'], true]),
    row(['forcePaste', 'shortcut.forcePaste', ['ctrl', 'd'], true, false, true]),
    row(['mockCtrlV', 'shortcut.mockCtrlV', ['ctrl', 'v'], true]),
    row(['quickReplyVisible', 'shortcut.quickReply', ['ctrl', 'k'], true]),
    row(['openSetting', 'shortcut.openSetting', ['ctrl', ','], true]),
    row(['deviceRemarkOpen', 'shortcut.remarkOpen', ['ctrl', 'r'], true]),
    row(['deviceRemarkClose', 'shortcut.remarkClose', ['ctrl', 'q'], true]),
    row(['cancelAllSelect', 'shortcut.cancelAllSelect', ['ctrl', 'z'], true]),
    divider('shortcut.bigControl'),
    row(['currentTask1', 'shortcut.currentTask', ['shortcut.currentTaskAction'], false, false, true]),
    row(['backHome1', 'shortcut.backHome', ['shortcut.backHomeAction']]),
    row(['backPrev2', 'shortcut.backPrev', ['shortcut.backPrevAction'], false, false, true]),
    row(['backPrev3', 'shortcut.backPrev2', ['esc'], false, false, true]),
    divider('shortcut.smailControl'),
    row(['bigSelect', 'shortcut.smailSelect', ['ctrl', 'shortcut.smailSelectAction']]),
    row(['bigBoxSelect', 'shortcut.smailBoxSelect', ['ctrl', 'shortcut.smailBoxSelectAction']]),
    row(['currentTask1', 'shortcut.smailTask', ['shortcut.smailTaskAction'], false, false, true]),
    row(['backHome2', 'shortcut.smailHome', ['shortcut.smailHomeAction']]),
    row(['backPrev5', 'shortcut.smailPrev', ['esc'], false, false, true]),
    divider('shortcut.adb', false),
    row(['adb', 'shortcut.adbToggle', ['ctrl', 'b'], true, false, true]),
    row(['runAdbCommand', 'shortcut.runAdbCommand', ['ctrl', 'enter'], true, false, true]),
    row(['adbClose', 'shortcut.adbClose', ['esc'], false, false, true]),
  ];
}

export const replyRowName = (id: number) => `quickReply-${id}`;

// ---- Entering a combination -------------------------------------------------------------------

const PUNCTUATION: Record<number, string> = {
  190: '.', 191: '/', 186: ';', 222: "'", 219: '[', 221: ']', 220: '\\', 188: ',', 189: '-', 187: '=', 192: '`',
  111: '/', 106: '*', 109: '-', 107: '+', 110: '.',
};
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS']);

type KeyLike = Pick<KeyboardEvent, 'key' | 'keyCode' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'> & Partial<Pick<KeyboardEvent, 'code'>>;

// The key codes of the older key events, from the layout-independent code where one is given.
function keyCodeOf(e: KeyLike): number {
  const code = e.code ?? '';
  let m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return (code.startsWith('Numpad') ? 96 : 48) + Number(m[1]);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m) return 111 + Number(m[1]);
  return e.keyCode;
}

// The key list of a key event: the held modifiers in a fixed order, then the key; undefined when
// the event is a modifier alone or a key that needs a modifier and has none.
export function keysOf(e: KeyLike): string[] | undefined {
  const keys: string[] = [];
  if (e.ctrlKey) keys.push('ctrl');
  if (e.shiftKey) keys.push('shift');
  if (e.altKey) keys.push('alt');
  if (e.metaKey) keys.push('meta');
  if (MODIFIER_KEYS.has(e.key)) return undefined;
  const code = keyCodeOf(e);
  if (code >= 112 && code <= 123) return [...keys, `F${code - 111}`];
  if (keys.length === 0) return undefined;
  if (code >= 48 && code <= 57) return [...keys, String(code - 48)];
  if (code >= 96 && code <= 105) return [...keys, String(code - 96)];
  if (PUNCTUATION[code]) return [...keys, PUNCTUATION[code]!];
  const name = e.key.toLowerCase();
  return [...keys, name === 'escape' ? 'esc' : name];
}

export const comboText = (keys: string[]) => keys.join('+');

// ---- The list and the registry ----------------------------------------------------------------

export interface ShortcutHooks {
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void };
  // Rows for the quick replies, with their handlers.
  replyRows(): ShortcutRow[];
  // Handlers of the changeable rows by name.
  actions: Partial<Record<string, () => void>>;
  warn(titleKey: string): void;
  // Whether combinations may act now (focus, writable fields); entering is checked here.
  mayAct(): boolean;
}

export class ShortcutRegistry {
  rows: ShortcutRow[] = [];
  entering = false;
  private bound = new Map<string, { combo: string; run: () => void }>();
  private byCombo = new Map<string, () => void>();
  private pending: ReturnType<typeof setTimeout> | null = null;
  private rebinding: Promise<void> | null = null;
  private rebound: (() => void) | null = null;

  constructor(private readonly hooks: ShortcutHooks) {}

  // The list with the stored keys taken over for rows that still exist.
  load(): void {
    this.rows = [...defaultRows(), ...this.hooks.replyRows()];
    let stored: unknown;
    try {
      stored = JSON.parse(this.hooks.storage.getItem(STORE_KEY) ?? 'null');
    } catch {
      stored = null;
    }
    if (Array.isArray(stored)) {
      const byName = new Map(this.rows.filter((r) => r.type === 'row').map((r) => [r.name, r]));
      for (const s of stored as Partial<ShortcutRow>[]) {
        if (!s || s.type === 'divider' || typeof s.name !== 'string' || !Array.isArray(s.key)) continue;
        const r = byName.get(s.name);
        if (r) r.key = s.key.map(String);
      }
    }
    this.changed();
  }

  // The quick replies changed: their rows are rebuilt, keeping the other rows.
  setReplyRows(rows: ShortcutRow[]): void {
    this.rows = [...this.rows.filter((r) => !r.name.startsWith('quickReply-')), ...rows];
    this.changed();
  }

  find(name: string): ShortcutRow | undefined {
    return this.rows.find((r) => r.type === 'row' && r.name === name);
  }

  // The row other than `name` that already has these keys.
  conflict(name: string, keys: string[]): ShortcutRow | undefined {
    const text = comboText(keys);
    return this.rows.find((r) => r.type === 'row' && r.name !== name && r.key.length > 0 && comboText(r.key) === text);
  }

  // One key press or release while a key-combination field has the focus: the keys when the
  // combination is complete and free, undefined while waiting.
  enterKey(name: string, e: KeyLike & { type?: string }): string[] | undefined {
    const keys = keysOf(e);
    if (!keys || e.type === 'keyup') return undefined;
    const other = this.conflict(name, keys);
    if (other) {
      this.hooks.warn(other.title);
      return undefined;
    }
    this.setKeys(name, keys);
    return keys;
  }

  setKeys(name: string, keys: string[]): void {
    const r = this.find(name);
    if (!r) return;
    r.key = keys;
    this.changed();
  }

  // Every fixed and changeable row back to its default; quick-reply rows keep theirs.
  reset(): void {
    const defaults = new Map(defaultRows().map((r) => [r.name + '\u0000' + r.title, r.key]));
    for (const r of this.rows) {
      const d = defaults.get(r.name + '\u0000' + r.title);
      if (d) r.key = [...d];
    }
    this.changed();
  }

  // Combinations bound now, with their rows' names (used when numbering new quick replies).
  boundCombos(): string[] {
    return [...this.bound.values()].map((b) => b.combo);
  }

  // 300 ms after the last change the list is stored and the changed rows rebound.
  changed(): void {
    if (this.pending !== null) clearTimeout(this.pending);
    this.rebinding ??= new Promise<void>((r) => (this.rebound = r));
    this.pending = setTimeout(() => {
      this.pending = null;
      this.rebind();
      const done = this.rebound;
      this.rebinding = this.rebound = null;
      done?.();
    }, REBIND_MS);
  }

  // Resolves after the next store and rebind (tests and callers that must see them).
  async settled(): Promise<void> {
    while (this.rebinding) await this.rebinding;
  }

  private rebind(): void {
    const save = this.rows.map(({ handler: _h, ...r }) => r);
    this.hooks.storage.setItem(STORE_KEY, JSON.stringify(save));
    for (const r of this.rows) {
      if (r.type !== 'row') continue;
      const run = r.handler ?? this.hooks.actions[r.name];
      if (!run || r.hidden) continue;
      const prev = this.bound.get(r.name);
      if (prev && this.byCombo.get(prev.combo) === prev.run) this.byCombo.delete(prev.combo);
      const combo = comboText(r.key);
      if (!combo) {
        this.bound.delete(r.name);
        continue;
      }
      this.bound.set(r.name, { combo, run });
      this.byCombo.set(combo, run);
    }
    for (const [name, b] of this.bound) {
      if (!this.find(name)) {
        if (this.byCombo.get(b.combo) === b.run) this.byCombo.delete(b.combo);
        this.bound.delete(name);
      }
    }
  }

  // A key press in the page: runs the bound action, returns whether one ran.
  handle(e: KeyLike & { preventDefault?: () => void }): boolean {
    if (this.entering || !this.hooks.mayAct()) return false;
    const keys = keysOf(e);
    if (!keys) return false;
    const run = this.byCombo.get(comboText(keys));
    if (!run) return false;
    e.preventDefault?.();
    run();
    return true;
  }
}

// Whether a writable text field has the focus: inputs and text areas not read-only, selection
// lists, editable elements.
export function writableFocused(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return !el.readOnly && !el.disabled;
  if (el instanceof HTMLInputElement) {
    const textual = !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'image', 'range', 'color'].includes(el.type);
    return textual && !el.readOnly && !el.disabled;
  }
  if (el instanceof HTMLSelectElement) return !el.disabled;
  return (el as HTMLElement).isContentEditable === true;
}
