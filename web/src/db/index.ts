// The tables the main page module opens, and how their first reads reach the stores: the rows of
// `device` go to "otherInfoInit" and "deviceDBInit", those of `localTags` to "tagSqliteInit"; an
// empty quick-reply group table gets its default group ("quickReplyGroup:init").
import { i18nTranslate } from '@/i18n';
import { pageBus } from '@/utils/emitter';
import { DeviceTable, LocalTagsTable, QuickReplyGroupTable, QuickReplyTable } from './tables';

export interface PageTables {
  device: DeviceTable;
  localTags: LocalTagsTable;
  quickReplyGroup: QuickReplyGroupTable;
  quickReply: QuickReplyTable;
}

export function openPageTables(): PageTables {
  const device = new DeviceTable();
  const localTags = new LocalTagsTable();
  const quickReplyGroup = new QuickReplyGroupTable();
  const quickReply = new QuickReplyTable(quickReplyGroup);

  device.started.then(async () => {
    const rows = (await device.get().catch(() => undefined)) ?? [];
    await pageBus.emitAsync('otherInfoInit', rows);
    await pageBus.emitAsync('deviceDBInit', rows);
  });
  localTags.started.then(async () => {
    const rows = (await localTags.get().catch(() => undefined)) ?? [];
    await pageBus.emitAsync('tagSqliteInit', rows);
  });
  quickReplyGroup.started.then(async () => {
    const rows = await quickReplyGroup.get().catch(() => undefined);
    if (!rows || rows.length) return;
    const group = { id: 1_000_000_000 + Math.floor(Math.random() * 9_000_000_000), name: i18nTranslate('quickReply.form.defaultGroup') };
    await quickReplyGroup.insert([group]).catch(() => undefined);
    pageBus.emit('quickReplyGroup:init', group);
  });
  return { device, localTags, quickReplyGroup, quickReply };
}
