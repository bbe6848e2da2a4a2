// The user's tags (type "local", saved in the table `localTags`) and the two fixed groups, all
// phones and the phones without a tag; the view tags that choose what the wall shows.
import { defineStore } from 'pinia';
import { computed, shallowRef } from 'vue';
import { i18nTranslate } from '@/i18n';
import { pageBus } from '@/utils/emitter';
import { inOrder } from '@/utils/async';
import type { Row } from '@/db/sqlite';
import { usePageState } from './pageState';
import { setViewTagSource, useDeviceDBStore, useDevicesStore, type PagePhone } from './devices';

export interface Tag {
  name: string;
  ids: string[];
  type: string;
  share: string;
  ident?: string;
}

export const MAX_USER_TAGS = 99;

export interface TagWriter {
  insert(rows: Row[]): Promise<void>;
  delete(keys: unknown[]): Promise<void>;
  batchUpdatePrimaryKey(pairs: { oldVal: unknown; newVal: unknown }[]): Promise<void>;
}
let writer: TagWriter | null = null;
// The table layer lets calls interleave; writes of tags must land in the order they were made
// (a tag added and removed at once must not come back because its insert finished last).
export function bindTagWriter(target: TagWriter | null): void {
  writer = target && inOrder(target, ['insert', 'delete', 'batchUpdatePrimaryKey']);
}
// Backups of the device information (requested after every change) are made elsewhere.
export const tagHooks = { requestBackup: (): void => {} };

function logged(promise: Promise<void> | undefined): void {
  promise?.catch((error: unknown) => console.error('tag save', error));
}
const rowOf = (tag: Tag): Row => ({ name: tag.name, type: tag.type, ids: [...tag.ids], share: tag.share ?? '' });

export const useTagsStore = defineStore('tagsStore', () => {
  const state = usePageState();
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  const userTags = shallowRef<Tag[]>([]);
  const viewTagAll = shallowRef<Tag[]>([]);

  const allTag = computed<Tag>(() => ({
    name: i18nTranslate('tag.allTag'),
    ident: 'all',
    type: 'local',
    share: '',
    ids: db.deviceList
      .filter((p) => Number(p.userDelete) !== 1 && Number(p.mode ?? 0) >= 0 && Number(p.mode ?? 0) <= 4)
      .map((p) => p.onlySerial!)
      .filter(Boolean),
  }));
  const notTag = computed<Tag>(() => {
    const tagged = new Set<string>();
    for (const tag of userTags.value)
      for (const phone of db.serialToDevices(tag.ids))
        if (phone.onlySerial && Number(phone.userDelete) !== 1) tagged.add(phone.onlySerial);
    const rest = allTag.value.ids.filter((id) => !tagged.has(id));
    return {
      name: i18nTranslate('tag.notTag'),
      ident: 'notTag',
      type: 'local',
      share: '',
      ids: db
        .serialToDevices(rest)
        .filter((p) => Number(p.userDelete) !== 1)
        .map((p) => p.onlySerial!),
    };
  });
  const allTags = computed(() => [allTag.value, notTag.value, ...userTags.value]);
  const viewTags = computed(() =>
    state.onlyView.switch
      ? []
      : viewTagAll.value
          .filter((t) => t.type === state.tagType)
          .map((t) => (t.ident === 'notTag' ? notTag.value : t.ident === 'all' ? allTag.value : t)),
  );
  setViewTagSource(() => viewTags.value);

  function findKeyGroup(value: unknown, field: keyof Tag = 'name'): Tag | undefined {
    return userTags.value.find((t) => t[field] === value);
  }
  function resolve(tag: Tag | string): Tag | undefined {
    if (typeof tag === 'string') return findKeyGroup(tag);
    return tag && userTags.value.includes(tag) ? tag : findKeyGroup(tag?.name);
  }

  // Address-form members become the phone's onlySerial, or are dropped when no phone has it.
  function normaliseIds(ids: unknown[], requireKept = false): string[] {
    const out: string[] = [];
    for (const id of ids) {
      if (typeof id !== 'string' || !id) continue;
      if (!id.includes('.')) {
        out.push(id);
        continue;
      }
      const phone: PagePhone | undefined = db.deviceIpMap[id] ?? devices.devices[id];
      if (phone?.onlySerial && (!requireKept || Number(phone.userDelete) !== 1)) out.push(phone.onlySerial);
    }
    return [...new Set(out)];
  }

  async function init(rows: Row[]): Promise<void> {
    await db.deviceDBPromise;
    const seen = new Set<string>();
    const tags: Tag[] = [];
    for (const row of rows) {
      const name = typeof row.name === 'string' ? row.name : String(row.name ?? '');
      if (!name || seen.has(name)) continue;
      seen.add(name);
      const ids = Array.isArray(row.ids) ? row.ids : [];
      tags.push({ name, ids: normaliseIds(ids, true), type: 'local', share: typeof row.share === 'string' ? row.share : '' });
    }
    userTags.value = tags;
  }

  function addTag(name: string, ids: string[] = [], save = true, share = ''): Tag {
    const text = String(name ?? '').trim();
    if (!share && userTags.value.length >= MAX_USER_TAGS) throw new Error('标签最多99个');
    if (findKeyGroup(text)) throw new Error('已存在');
    if (!text) throw new Error('标签名称不能为空');
    const tag: Tag = { name: text, ids: normaliseIds(Array.isArray(ids) ? ids : []), type: 'local', share: share ?? '' };
    userTags.value = [...userTags.value, tag];
    if (save) logged(writer?.insert([rowOf(tag)]));
    tagHooks.requestBackup();
    return tag;
  }

  function removeTag(name: unknown): void {
    const tag = findKeyGroup(String(name));
    if (!tag) return;
    viewTagAll.value = viewTagAll.value.filter((t) => t.name !== tag.name || t.ident);
    userTags.value = userTags.value.filter((t) => t !== tag);
    logged(writer?.delete([tag.name]));
    tagHooks.requestBackup();
    pageBus.emit('removeTag', tag);
  }

  // A new name that another tag holds is refused, so the list and the table never differ.
  function renameTag(tagOrName: Tag | string, newName: string): void {
    const tag = resolve(tagOrName);
    if (!tag) return;
    const text = String(newName ?? '').trim();
    if (!text || text === tag.name) return;
    if (findKeyGroup(text)) throw new Error('已存在');
    const old = tag.name;
    const renamed = { ...tag, name: text };
    userTags.value = userTags.value.map((t) => (t === tag ? renamed : t));
    viewTagAll.value = viewTagAll.value.map((t) => (t.name === old && !t.ident ? renamed : t));
    tagHooks.requestBackup();
    logged(writer?.batchUpdatePrimaryKey([{ oldVal: old, newVal: text }]));
  }

  function replaceTag(tag: Tag, next: Tag): void {
    userTags.value = userTags.value.map((t) => (t === tag ? next : t));
    viewTagAll.value = viewTagAll.value.map((t) => (t.name === tag.name && !t.ident ? next : t));
  }

  function addDevice(tagOrName: Tag | string, ids: string[]): void {
    const tag = resolve(tagOrName);
    if (!tag) return;
    const next = { ...tag, ids: [...new Set([...tag.ids, ...normaliseIds(Array.isArray(ids) ? ids : [])])] };
    replaceTag(tag, next);
    for (const id of next.ids) {
      const phone = db.deviceAll[id];
      if (phone && phone.serial !== id) uniqSerial([id, phone.serial]);
    }
    tagHooks.requestBackup();
    logged(writer?.insert([rowOf(findKeyGroup(next.name) ?? next)]));
  }

  function removeDevice(tagOrName: Tag | string, ids: string[]): void {
    const tag = resolve(tagOrName);
    if (!tag) return;
    const gone = new Set(normaliseIds(Array.isArray(ids) ? ids : []));
    for (const id of Array.isArray(ids) ? ids : []) gone.add(id);
    const next = { ...tag, ids: tag.ids.filter((id) => !gone.has(id)) };
    replaceTag(tag, next);
    logged(writer?.insert([rowOf(next)]));
    tagHooks.requestBackup();
  }

  let saveTimer: ReturnType<typeof setTimeout> | undefined;
  function saveTags(): void {
    if (saveTimer !== undefined) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = undefined;
      immediateSaveTags();
    }, 800);
  }
  function immediateSaveTags(): Promise<void> {
    const rows = structuredClone(userTags.value.map(rowOf));
    const done = writer?.insert(rows) ?? Promise.resolve();
    logged(done);
    return done;
  }

  // Moves a user tag to a new place in the list (the panel's drag) and stores the order.
  function moveTag(from: number, to: number): void {
    const list = [...userTags.value];
    if (from < 0 || from >= list.length || to < 0 || to >= list.length || from === to) return;
    const [tag] = list.splice(from, 1);
    list.splice(to, 0, tag);
    userTags.value = list;
    void immediateSaveTags();
  }

  function initTags(group: Tag): void {
    viewTagAll.value = [group];
  }
  function addViewTag(group: Tag): void {
    viewTagAll.value = [...viewTagAll.value, group];
  }
  function removeViewTag(group: Tag): void {
    viewTagAll.value = viewTagAll.value.filter((t) => t.name !== group.name);
  }

  function uniqSerial([onlySerial, serial]: [string, string]): void {
    for (const tag of userTags.value) {
      if (tag.ids.includes(onlySerial) && tag.ids.includes(serial)) {
        console.warn('重复标签', tag.name, onlySerial, serial);
        replaceTag(tag, { ...tag, ids: tag.ids.filter((id) => id !== serial) });
      }
    }
  }

  return {
    userTags,
    viewTagAll,
    allTag,
    notTag,
    allTags,
    viewTags,
    init,
    addTag,
    removeTag,
    renameTag,
    addDevice,
    removeDevice,
    saveTags,
    immediateSaveTags,
    moveTag,
    findKeyGroup,
    initTags,
    addViewTag,
    removeViewTag,
    uniqSerial,
  };
});
