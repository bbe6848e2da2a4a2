// @vitest-environment node
// The quick-reply store on the real program's SQL service: what an import and later changes write
// comes back in the same order after a reload.
import { describe, expect, it } from 'vitest';
import { SqliteDatabase } from '@/db/sqlite';
import { QuickReplyGroupTable, QuickReplyTable } from '@/db/tables';
import { QuickReplyStore, type QuickReply, type ReplyGroup, type ReplyTable } from '@/text/quickReplies';
// @ts-expect-error: the shared program rig is plain JavaScript
import { brandCode } from '../../../tests/e2e/program.mjs';
import { haveProgram, useRealProgram } from './realProgram';

class Groups extends QuickReplyGroupTable {
  override dbName = 'other_quick_replies';
}
class Replies extends QuickReplyTable {
  override dbName = 'other_quick_replies';
}

function open() {
  const groups = new Groups();
  const replies = new Replies(groups);
  const checked = { value: 0 };
  const store = new QuickReplyStore(groups as unknown as ReplyTable<ReplyGroup>, replies as unknown as ReplyTable<QuickReply>, {
    warn: () => {},
    boundCombos: () => [],
    checked,
  });
  return { groups, replies, store, checked };
}

describe.skipIf(!haveProgram)('quick replies in the page database', () => {
  useRealProgram();

  it('keeps groups, replies, their order and combinations over a reload', async () => {
    (globalThis as { window?: { brandCode?: string } }).window = { brandCode };
    SqliteDatabase.databasePool.clear();
    const first = open();
    await Promise.all([first.groups.started, first.replies.started]);
    await first.store.load();
    await first.store.importText('A----one\nA----two\nB----three\n');
    const a = first.store.groupList.find((g) => g.name === 'A')!;
    await first.store.saveReply({ content: 'four', groupId: a.id });
    const [top, , third] = first.store.list;
    await first.store.moveReply(third!.id, top!.id);
    await first.store.deleteGroup(first.store.groupList.find((g) => g.name === 'B')!.id);
    const want = first.store.list.map((r) => [r.content, r.shortcut]);

    SqliteDatabase.databasePool.clear();
    const again = open();
    await Promise.all([again.groups.started, again.replies.started]);
    await again.store.load();
    expect(again.store.groupList.map((g) => g.name)).toEqual(['A']);
    expect(again.store.list.map((r) => [r.content, r.shortcut])).toEqual(want);
    expect(want.map((w) => w[0]).sort()).toEqual(['four', 'one', 'two']);
    expect(again.checked.value).toBe(a.id);
  });
});
