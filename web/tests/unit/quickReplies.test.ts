// Quick replies: the next free Ctrl+digit, the group and reply limits, the .txt import and
// export, and which group stays checked when groups go.
import { afterEach, describe, expect, it } from 'vitest';
import {
  exportText,
  failedFileText,
  importSummary,
  nextFreeNumber,
  parseImport,
  QuickReplyStore,
  type QuickReply,
  type ReplyGroup,
  type ReplyTable,
} from '@/text/quickReplies';
import { useClock } from '@/operations/runner';

// A table kept in memory in row order, as the SQL layer keeps it.
function memoryTable<T extends { id: number }>(): ReplyTable<T> & { rows: T[] } {
  const t = {
    rows: [] as T[],
    get: async () => t.rows.map((r) => ({ ...r })) as Record<string, unknown>[],
    insert: async (rows: T[]) => void t.rows.push(...rows.map((r) => ({ ...r }))),
    update: async (rows: T[]) => {
      for (const r of rows) t.rows = t.rows.map((x) => (x.id === r.id ? { ...r } : x));
    },
    delete: async (keys: unknown[]) => void (t.rows = t.rows.filter((r) => !keys.includes(r.id))),
    clear: async () => void (t.rows = []),
  };
  return t;
}

function setup(bound: string[] = []) {
  let n = 0;
  useClock({ now: () => 0, random: () => ((n += 0.137) % 1), sleep: () => Promise.resolve() });
  const groups = memoryTable<ReplyGroup>();
  const replies = memoryTable<QuickReply>();
  const warnings: [string, number][] = [];
  const checked = { value: 0 };
  const store = new QuickReplyStore(groups, replies, { warn: (k, len) => warnings.push([k, len]), boundCombos: () => bound, checked });
  return { store, groups, replies, warnings, checked };
}

afterEach(() => useClock(null));

describe('next free Ctrl+digit', () => {
  it.each([
    [[], 1],
    [['ctrl+1', 'ctrl+2'], 3],
    [['ctrl+3'], 4],
    [['ctrl+2', 'ctrl+3', 'ctrl+4', 'ctrl+5', 'ctrl+6', 'ctrl+7', 'ctrl+8'], 1],
    [['ctrl+0', 'ctrl+1'], 2],
    [['ctrl+1', 'ctrl+2', 'ctrl+3'], 4],
    [['ctrl+1', 'ctrl+2', 'ctrl+3', 'ctrl+4', 'ctrl+5', 'ctrl+6', 'ctrl+7', 'ctrl+8', 'ctrl+9'], undefined],
    [['ctrl+0', 'ctrl+1', 'ctrl+2', 'ctrl+3', 'ctrl+4', 'ctrl+5', 'ctrl+6', 'ctrl+7', 'ctrl+8', 'ctrl+9'], undefined],
    [['ctrl+shift+1', 'alt+2', 'ctrl+k', 'ctrl+1', 'ctrl+1'], 2],
  ])('used %j gives %s', (used, want) => {
    expect(nextFreeNumber(used)).toBe(want);
  });

  it('counts combinations bound in the key registry as used', async () => {
    const { store, groups } = setup(['ctrl+1']);
    await store.load();
    const g = (await store.addQuickReplyGroup('g'))!;
    expect(groups.rows).toHaveLength(1);
    expect(store.addQuickReplyContent({ groupId: g.id, content: 'x' })!.shortcut).toBe('ctrl+2');
  });
});

describe('limits', () => {
  it('refuses the 21st group with the warning and changes nothing', async () => {
    const { store, groups, warnings } = setup();
    for (let i = 0; i < 20; i++) expect(await store.addQuickReplyGroup(`g${i}`)).toBeDefined();
    expect(await store.addQuickReplyGroup('one more')).toBeUndefined();
    expect(await store.saveGroup('dialog')).toBeUndefined();
    expect(await store.addQuickReplyGroup('quiet', { isPrompt: false })).toBeUndefined();
    expect(warnings).toEqual([['groupMax', 20], ['groupMax', 20]]);
    expect(groups.rows).toHaveLength(20);
    expect(groups.rows[0]!.name).toBe('g19');
  });

  it('refuses the 41st reply of a group: quietly when added, with the limit text and 40 in the dialog', async () => {
    const { store, replies, warnings } = setup();
    const g = (await store.addQuickReplyGroup('g'))!;
    for (let i = 0; i < 40; i++) expect(store.addQuickReplyContent({ groupId: g.id, content: `r${i}` })).toBeDefined();
    expect(store.addQuickReplyContent({ groupId: g.id, content: 'r40' })).toBeUndefined();
    expect(await store.saveReply({ content: 'r40', groupId: g.id })).toBeUndefined();
    await store.flushed();
    expect(warnings).toEqual([['groupMax', 40]]);
    expect(replies.rows).toHaveLength(40);
    // Editing a reply inside the full group is still allowed.
    const first = store.list[0]!;
    expect(await store.saveReply({ id: first.id, content: 'edited', groupId: g.id })).toMatchObject({ content: 'edited' });
  });

  it('writes replies added within 100 ms in one batch, newest first in the list', async () => {
    const { store, replies } = setup();
    const g = (await store.addQuickReplyGroup('g'))!;
    let inserts = 0;
    const insert = replies.insert;
    replies.insert = async (rows) => {
      inserts++;
      await insert(rows);
    };
    ['a', 'b', 'c'].forEach((content) => store.addQuickReplyContent({ groupId: g.id, content }));
    await store.flushed();
    expect(inserts).toBe(1);
    expect(store.list.map((r) => [r.content, r.shortcut])).toEqual([['c', 'ctrl+3'], ['b', 'ctrl+2'], ['a', 'ctrl+1']]);
    expect(replies.rows.map((r) => r.content)).toEqual(['a', 'b', 'c']);
  });
});

describe('import and export', () => {
  const file = 'A----hi\r\nA----hi\r\nB----\r\n-x----ignored\r\nno dashes\r\n\r\n';

  it('imports the example: both groups made, "hi" twice into A, B failed; a second run fails all three', async () => {
    const { store } = setup();
    const first = (await store.importText(file))!;
    expect(store.groupList.map((g) => g.name)).toEqual(['B', 'A']);
    expect(store.repliesOf(store.groupList[1]!.id).map((r) => r.content)).toEqual(['hi', 'hi']);
    expect(first.success).toEqual({ A: [{ group: 'A', content: 'hi' }, { group: 'A', content: 'hi' }], B: [] });
    expect(first.fail).toEqual({ B: [{ group: 'B', content: '' }] });
    expect(importSummary(first)).toEqual({ groupTotal: 2, replyTotal: 3, groupSuccess: 2, replySuccess: 2, groupFail: 0, replyFail: 1 });

    const second = (await store.importText(file))!;
    expect(second.success).toEqual({});
    expect(importSummary(second)).toMatchObject({ groupFail: 2, replyFail: 3, replySuccess: 0 });
    expect(failedFileText(second.fail)).toBe('A----hi\nA----hi\n\nB----\n');
    expect(store.list).toHaveLength(2);
  });

  it('ignores a file without import lines; a group that cannot be made fails all its lines', async () => {
    const { store } = setup();
    expect(await store.importText('-a----b\n\nplain\n')).toBeUndefined();
    for (let i = 0; i < 20; i++) await store.addQuickReplyGroup(`g${i}`);
    const r = (await store.importText('g3----kept\nnew----lost\nnew----lost too'))!;
    expect(r.success).toEqual({ g3: [{ group: 'g3', content: 'kept' }] });
    expect(r.fail).toEqual({ new: [{ group: 'new', content: 'lost' }, { group: 'new', content: 'lost too' }] });
  });

  it('splits a line at its first run of dashes', () => {
    expect([...parseImport('客服----您好----再见\n').values()]).toEqual([[{ group: '客服', content: '您好----再见' }]]);
  });

  it('exports one line per reply, a bare line for an empty group, an empty line after each group, CR LF', async () => {
    const { store } = setup();
    const a = (await store.addQuickReplyGroup('A'))!;
    await store.addQuickReplyGroup('B');
    store.addQuickReplyContent({ groupId: a.id, content: 'one' });
    store.addQuickReplyContent({ groupId: a.id, content: 'two' });
    expect(exportText(store.groupList, store.list)).toBe('B----\r\n\r\nA----two\r\nA----one\r\n');
    expect(exportText([], [])).toBe('');
    // What is exported imports back as the same replies.
    const again = setup();
    await again.store.importText(exportText(store.groupList, store.list));
    expect(again.store.list.map((r) => r.content).sort()).toEqual(['one', 'two']);
  });
});

describe('groups', () => {
  it('deleting the checked last group checks the previous one; the first, the next; deleting takes its replies', async () => {
    const { store, replies, checked } = setup();
    const [a, b, c] = [(await store.saveGroup('c'))!, (await store.saveGroup('b'))!, (await store.saveGroup('a'))!].reverse();
    expect(store.groupList.map((g) => g.name)).toEqual(['a', 'b', 'c']);
    store.addQuickReplyContent({ groupId: c!.id, content: 'in c' });
    store.addQuickReplyContent({ groupId: b!.id, content: 'in b' });
    await store.flushed();
    checked.value = c!.id;
    await store.deleteGroup(c!.id);
    expect(checked.value).toBe(b!.id);
    expect(replies.rows.map((r) => r.content)).toEqual(['in b']);
    checked.value = a!.id;
    await store.deleteGroup(a!.id);
    expect(checked.value).toBe(b!.id);
    await store.deleteGroup(b!.id);
    expect(checked.value).toBe(0);
    expect(replies.rows).toEqual([]);
  });

  it('at load the checked id becomes the first group when 0 and 0 when it names no group', async () => {
    const { store, groups, checked } = setup();
    groups.rows = [{ id: 5, name: 'x' }, { id: 6, name: 'y' }];
    await store.load();
    expect(checked.value).toBe(5);
    checked.value = 99;
    await store.load();
    expect(checked.value).toBe(0);
  });
});
