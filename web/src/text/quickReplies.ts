// Quick replies: named groups of short texts sent to many phones with one click or key. The rules
// (limits, the next free Ctrl+digit, the .txt import and export) are plain functions; the store
// keeps the lists in memory and writes them through the two tables it is given.
import { getClock, type Clock } from '@/operations/runner';

export const MAX_GROUPS = 20;
export const MAX_REPLIES = 40;
export const MAX_GROUP_NAME = 6;
export const MAX_CONTENT = 200;
export const REPLY_COLORS = ['#5470c6', '#91cc75', '#fac858', '#ee6666', '#73c0de', '#3ba272', '#fc8452', '#9a60b4', '#ea7ccc'];
export const WRITE_BATCH_MS = 100;

export interface ReplyGroup {
  id: number;
  name: string;
}

export interface QuickReply {
  id: number;
  color: number;
  code?: number;
  keyword: string;
  content: string;
  shortcut: string;
  groupId: number;
}

export interface ReplyTable<T> {
  get(): Promise<Record<string, unknown>[] | undefined>;
  insert(rows: T[]): Promise<void>;
  update(rows: T[]): Promise<void>;
  delete(keys: unknown[]): Promise<void>;
  clear(): Promise<void>;
}

// Ids made by the dialogs and by the import differ only in their upper bound.
export const DIALOG_ID_MAX = 9_999_999_999;
export const STORE_ID_MAX = 99_999_999_999;
export function randomId(random: () => number, max: number): number {
  const min = 1_000_000_000;
  return min + Math.floor(random() * (max - min + 1));
}

// The Ctrl+digit a new reply gets: numbers of combinations "ctrl+N" in use (by replies or by the
// page's registry), walked up from 0 when 0 is used, else from the smallest used, else from 1.
// A walk that ends on 9 with 1 free takes 1; 10 or more means no number.
export function nextFreeNumber(used: Iterable<string>): number | undefined {
  const numbers = new Set<number>();
  for (const combo of used) {
    const m = /^ctrl\+(\d+)$/.exec(combo);
    if (m) numbers.add(Number(m[1]));
  }
  const sorted = [...numbers].sort((a, b) => a - b);
  let n = numbers.has(0) ? 0 : sorted.length ? sorted[0]! : 1;
  while (numbers.has(n)) n++;
  if (n === 9 && !numbers.has(1)) n = 1;
  return n >= 10 ? undefined : n;
}

// ---- Export and import -----------------------------------------------------------------------

export const SEPARATOR = '----';

export function exportText(groups: ReplyGroup[], replies: QuickReply[]): string {
  const lines: string[] = [];
  for (const g of groups) {
    const own = replies.filter((r) => r.groupId === g.id);
    if (own.length === 0) lines.push(`${g.name}${SEPARATOR}`);
    for (const r of own) lines.push(`${g.name}${SEPARATOR}${r.content}`);
    lines.push('');
  }
  return lines.join('\r\n');
}

export interface ImportLine {
  group: string;
  content: string;
}

// Lines "name----content" grouped by name, in first-seen order. Lines with no name (starting with
// "-") or no dashes are not import lines; a CR left by a CR LF file is dropped.
export function parseImport(text: string): Map<string, ImportLine[]> {
  const groups = new Map<string, ImportLine[]>();
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line === '') continue;
    const m = /^([^-]+)-+(.*)$/.exec(line);
    if (!m) continue;
    const entry = { group: m[1]!, content: m[2]! };
    const list = groups.get(entry.group);
    if (list) list.push(entry);
    else groups.set(entry.group, [entry]);
  }
  return groups;
}

export interface ImportResult {
  success: Record<string, ImportLine[]>;
  fail: Record<string, ImportLine[]>;
}

export function importSummary(r: ImportResult) {
  const ok = Object.keys(r.success);
  const failedOnly = Object.keys(r.fail).filter((g) => !(g in r.success));
  const count = (m: Record<string, ImportLine[]>) => Object.values(m).reduce((n, l) => n + l.length, 0);
  return {
    groupTotal: ok.length + failedOnly.length,
    replyTotal: count(r.success) + count(r.fail),
    groupSuccess: ok.length,
    replySuccess: count(r.success),
    groupFail: failedOnly.length,
    replyFail: count(r.fail),
  };
}

// The failed lines as a file the user can fix and import again.
export function failedFileText(fail: Record<string, ImportLine[]>): string {
  const lines: string[] = [];
  for (const list of Object.values(fail)) {
    for (const l of list) lines.push(`${l.group}${SEPARATOR}${l.content}`);
    lines.push('');
  }
  return lines.join('\n');
}

// ---- Store -----------------------------------------------------------------------------------

export interface StoreHooks {
  // A message to the user (already translated).
  warn(kind: 'groupMax', len: number): void;
  // Combinations bound in the page's key registry, besides the replies' own.
  boundCombos(): string[];
  // The stored checked group id.
  checked: { value: number };
  // The reply rows of the key registry changed (added, removed, keys changed).
  changed?(): void;
}

export class QuickReplyStore {
  list: QuickReply[] = [];
  groupList: ReplyGroup[] = [];
  readonly maxGroupLength = MAX_GROUPS;
  readonly maxContentLength = MAX_REPLIES;
  private queued: QuickReply[] = [];
  private flushing: Promise<void> | null = null;

  constructor(
    private readonly groups: ReplyTable<ReplyGroup>,
    private readonly replies: ReplyTable<QuickReply>,
    private readonly hooks: StoreHooks,
    private readonly clock: () => Clock = getClock,
  ) {}

  get checkGroupId(): number {
    return this.hooks.checked.value;
  }
  set checkGroupId(id: number) {
    this.hooks.checked.value = id;
  }

  get listMap(): Map<number, QuickReply[]> {
    const m = new Map<number, QuickReply[]>();
    for (const g of this.groupList) m.set(g.id, []);
    for (const r of this.list) {
      const l = m.get(r.groupId);
      if (l) l.push(r);
      else m.set(r.groupId, [r]);
    }
    return m;
  }
  get groupListMap(): Map<number, ReplyGroup> {
    return new Map(this.groupList.map((g) => [g.id, g]));
  }
  repliesOf(groupId: number): QuickReply[] {
    return this.list.filter((r) => r.groupId === groupId);
  }

  async load(): Promise<void> {
    const [g, r] = await Promise.all([this.groups.get(), this.replies.get()]);
    this.groupList = (g ?? []).map((row) => ({ id: Number(row.id), name: String(row.name ?? '') }));
    this.list = (r ?? []).map((row) => ({
      id: Number(row.id),
      color: Number(row.color ?? 0),
      ...(row.code !== undefined && row.code !== null ? { code: Number(row.code) } : {}),
      keyword: String(row.keyword ?? ''),
      content: String(row.content ?? ''),
      shortcut: String(row.shortcut ?? ''),
      groupId: Number(row.groupId),
    }));
    this.fixChecked();
    this.hooks.changed?.();
  }

  // A group announced by the table's first use.
  groupCreated(group: ReplyGroup): void {
    if (this.groupList.some((g) => g.id === group.id)) return;
    this.groupList = [...this.groupList, group];
    this.fixChecked();
  }

  private fixChecked(): void {
    const id = this.checkGroupId;
    if (id === 0 && this.groupList.length) this.checkGroupId = this.groupList[0]!.id;
    else if (id !== 0 && !this.groupList.some((g) => g.id === id)) this.checkGroupId = 0;
  }

  getQuickReplyShortcut(): string {
    const used = [...this.list.map((r) => r.shortcut), ...this.hooks.boundCombos()];
    const n = nextFreeNumber(used);
    return n === undefined ? '' : `ctrl+${n}`;
  }

  // Order and membership are kept by rewriting the whole table.
  private async writeGroups(): Promise<void> {
    await this.groups.clear();
    if (this.groupList.length) await this.groups.insert(this.groupList);
  }
  private async writeReplies(): Promise<void> {
    await this.replies.clear();
    if (this.list.length) await this.replies.insert(this.list);
  }

  private newGroup(name: string, max: number, isPrompt: boolean): ReplyGroup | undefined {
    if (this.groupList.length >= MAX_GROUPS) {
      if (isPrompt) this.hooks.warn('groupMax', MAX_GROUPS);
      return undefined;
    }
    const group = { id: randomId(this.clock().random, max), name };
    this.groupList = [group, ...this.groupList];
    if (this.checkGroupId === 0) this.checkGroupId = group.id;
    return group;
  }

  async addQuickReplyGroup(name: string, { isPrompt = true } = {}): Promise<ReplyGroup | undefined> {
    const group = this.newGroup(name, STORE_ID_MAX, isPrompt);
    if (group) await this.writeGroups();
    return group;
  }

  private newReply(groupId: number, content: string, max: number): QuickReply {
    const random = this.clock().random;
    return {
      id: randomId(random, max),
      color: Math.min(REPLY_COLORS.length - 1, Math.floor(random() * REPLY_COLORS.length)),
      keyword: '',
      content,
      shortcut: this.getQuickReplyShortcut(),
      groupId,
    };
  }

  // Adds a reply without writing the whole list: rows are written in batches gathered over 100 ms.
  addQuickReplyContent({ groupId, content }: { groupId: number; content: string }): QuickReply | undefined {
    if (this.repliesOf(groupId).length >= MAX_REPLIES) return undefined;
    const reply = this.newReply(groupId, content, STORE_ID_MAX);
    this.list = [reply, ...this.list];
    this.queued.push(reply);
    this.hooks.changed?.();
    this.flushing ??= this.clock()
      .sleep(WRITE_BATCH_MS)
      .then(async () => {
        const rows = this.queued;
        this.queued = [];
        this.flushing = null;
        await this.replies.insert(rows);
      });
    return reply;
  }

  // Resolves once queued rows are in the table.
  async flushed(): Promise<void> {
    while (this.flushing) await this.flushing;
  }

  // The group name dialog: a new group, or a renamed one.
  async saveGroup(name: string, id?: number): Promise<ReplyGroup | undefined> {
    if (id !== undefined) {
      this.groupList = this.groupList.map((g) => (g.id === id ? { ...g, name } : g));
      await this.writeGroups();
      return this.groupListMap.get(id);
    }
    const group = this.newGroup(name, DIALOG_ID_MAX, true);
    if (group) await this.writeGroups();
    return group;
  }

  // The reply dialog: a new reply (refused in a full group, told with the limit text and 40), or an
  // edited one, which moves to the front.
  async saveReply({ id, content, groupId }: { id?: number; content: string; groupId: number }): Promise<QuickReply | undefined> {
    const old = id === undefined ? undefined : this.list.find((r) => r.id === id);
    const movesIn = !old || old.groupId !== groupId;
    if (movesIn && this.repliesOf(groupId).length >= MAX_REPLIES) {
      this.hooks.warn('groupMax', MAX_REPLIES);
      return undefined;
    }
    const reply = old ? { ...old, content, groupId } : this.newReply(groupId, content, DIALOG_ID_MAX);
    this.list = [reply, ...this.list.filter((r) => r.id !== reply.id)];
    await this.flushed();
    await this.writeReplies();
    this.hooks.changed?.();
    return reply;
  }

  async deleteReply(id: number): Promise<void> {
    this.list = this.list.filter((r) => r.id !== id);
    await this.flushed();
    await this.replies.delete([id]);
    this.hooks.changed?.();
  }

  async deleteGroup(id: number): Promise<void> {
    const at = this.groupList.findIndex((g) => g.id === id);
    if (at < 0) return;
    const gone = this.repliesOf(id).map((r) => r.id);
    this.groupList = this.groupList.filter((g) => g.id !== id);
    this.list = this.list.filter((r) => r.groupId !== id);
    if (this.checkGroupId === id) this.checkGroupId = (this.groupList[at] ?? this.groupList[at - 1])?.id ?? 0;
    await this.flushed();
    if (gone.length) await this.replies.delete(gone);
    await this.writeGroups();
    this.hooks.changed?.();
  }

  async reorderGroups(ids: number[]): Promise<void> {
    const byId = this.groupListMap;
    this.groupList = ids.map((i) => byId.get(i)).filter((g): g is ReplyGroup => Boolean(g));
    await this.writeGroups();
  }

  // A reply dragged onto another reply takes its place in the whole list.
  async moveReply(id: number, targetId: number): Promise<void> {
    const from = this.list.findIndex((r) => r.id === id);
    const to = this.list.findIndex((r) => r.id === targetId);
    if (from < 0 || to < 0 || from === to) return;
    const next = [...this.list];
    const [moved] = next.splice(from, 1);
    next.splice(to, 0, moved!);
    this.list = next;
    await this.flushed();
    await this.writeReplies();
  }

  // A reply dropped on a group moves into it, to the front.
  async moveReplyToGroup(id: number, groupId: number): Promise<boolean> {
    const reply = this.list.find((r) => r.id === id);
    if (!reply || reply.groupId === groupId) return false;
    if (this.repliesOf(groupId).length >= MAX_REPLIES) {
      this.hooks.warn('groupMax', MAX_REPLIES);
      return false;
    }
    await this.saveReply({ id, content: reply.content, groupId });
    return true;
  }

  // The combination is kept only for a reply the key registry knows.
  async setShortcut(reply: QuickReply, keys: string[], hasRow: (name: string) => boolean): Promise<void> {
    if (!hasRow(`quickReply-${reply.id}`)) return;
    const shortcut = keys.join('+');
    this.list = this.list.map((r) => (r.id === reply.id ? { ...r, shortcut } : r));
    await this.flushed();
    await this.replies.update([{ ...reply, shortcut }]);
    this.hooks.changed?.();
  }

  // The import: per group of lines, the group of that name or a new one; empty contents and
  // contents already in the group before the import fail, as do lines beyond the reply limit.
  async importText(text: string): Promise<ImportResult | undefined> {
    const parsed = parseImport(text);
    if (parsed.size === 0) return undefined;
    const result: ImportResult = { success: {}, fail: {} };
    const push = (m: Record<string, ImportLine[]>, l: ImportLine) => (m[l.group] ??= []).push(l);
    let createdAny = false;
    for (const [name, lines] of parsed) {
      let group = this.groupList.find((g) => g.name === name);
      if (!group) {
        group = this.newGroup(name, STORE_ID_MAX, true);
        if (!group) {
          lines.forEach((l) => push(result.fail, l));
          continue;
        }
        createdAny = true;
        result.success[name] = [];
      }
      const before = new Set(this.repliesOf(group.id).map((r) => r.content));
      for (const l of lines) {
        if (l.content === '' || before.has(l.content)) push(result.fail, l);
        else if (this.addQuickReplyContent({ groupId: group.id, content: l.content })) push(result.success, l);
        else push(result.fail, l);
      }
    }
    if (createdAny) await this.writeGroups();
    await this.flushed();
    return result;
  }
}
