// The user's phone names, numbers, notes and tags as ".vt" files: exported into the Download
// folder, imported from a chosen file (also one made on another PC), and written as automatic
// backups into "backupData" of the program's folder, one file per local day and hour slot.
//
// Imported files are outside data: only the saved fields of a phone record are copied, each with
// its column's type, and keys that would reach an object's prototype are skipped.
import { decodeVt, encodeVt } from '@/automation/vt';
import { t } from '@/i18n';
import { errorText } from '@/native/invoke';
import { makeDirectory, readDirectory, removePath, resolveDirectory, writeTextFile } from '@/native/shell';
import { deviceFields } from '@/db/tables';
import { brandKey } from '@/composables/storage';
import { useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { tagHooks, useTagsStore, type Tag } from '@/stores/tags';
import { isPlainObject } from '@/utils/json';
import { pickFiles, readTextFile, saveTextAsFile } from './files';
import { ui } from './ui';

export const BACKUP_FOLDER = 'backupData';
export const IMPORT_LIMIT_KIB = 5120;
export const BACKUP_GAP_MS = 10_000;
const KEEP_DAYS = 30;
const KEEP_FILES = 100;

export interface DeviceInfoContent {
  info: Record<string, PagePhone>;
  groups: Tag[];
}

// What a file holds: the saved information of every known phone and a copy of the user tags.
export function plainContent(): DeviceInfoContent {
  const devices = useDevicesStore();
  const tags = useTagsStore();
  return { info: devices.getOtherInfo(), groups: structuredClone(tags.userTags.map((tag) => ({ ...tag, ids: [...tag.ids] }))) };
}

async function contentText(): Promise<string> {
  let text: string;
  try {
    text = JSON.stringify(plainContent());
  } catch (error) {
    console.error('encrypt error:', error);
    text = String(plainContent());
  }
  return encodeVt(text);
}

export async function exportData(): Promise<string | undefined> {
  return saveTextAsFile(await contentText(), `${t('deviceInfo.exportName')}.vt`);
}

const blockedKeys = new Set(['__proto__', 'constructor', 'prototype', 'undefined']);

// A field of a phone record with its column's type, or undefined when it has another.
function typed(name: string, value: unknown): unknown {
  const kind = deviceFields[name];
  if (value === null) return null;
  if (kind === 'string') return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : undefined;
  if (kind === 'number') {
    const n = typeof value === 'boolean' ? Number(value) : typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
    return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
  }
  if (kind === 'boolean') return typeof value === 'boolean' ? value : value === 0 || value === 1 ? value === 1 : undefined;
  return undefined;
}

function savedCopy(m: Record<string, unknown>, names: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = Object.create(null);
  for (const name of names) {
    if (!Object.hasOwn(m, name)) continue;
    const value = typed(name, m[name]);
    if (value !== undefined) out[name] = value;
  }
  return out;
}

// Applies the text of a ".vt" file; says how it went and resolves with whether it worked.
export async function importText(text: string): Promise<boolean> {
  try {
    const parsed: unknown = JSON.parse(await decodeVt(text));
    if (!isPlainObject(parsed)) throw new Error('not an object');
    applyInfo(parsed.info);
    applyGroups(parsed.groups);
  } catch (error) {
    console.error('import device information', error);
    ui.message.error(t('deviceInfo.importFail'));
    return false;
  }
  useTagsStore().saveTags();
  ui.message.success(t('deviceInfo.importSuccess'));
  return true;
}

function applyInfo(info: unknown): void {
  const devices = useDevicesStore();
  const db = useDeviceDBStore();
  const otherInfo = devices.getOtherInfo();
  if (isPlainObject(info)) {
    for (const member of Object.keys(info)) {
      const m = info[member];
      if (blockedKeys.has(member) || !isPlainObject(m)) continue;
      let key = typeof m.onlySerial === 'string' && m.onlySerial ? m.onlySerial : typeof m.serial === 'string' && m.serial ? m.serial : member;
      if (blockedKeys.has(key)) continue;
      if (key.includes('.')) {
        const known = db.deviceIpMap[key]?.onlySerial;
        if (!known) continue;
        key = known;
      }
      const values = savedCopy(m, ['name', 'sort', 'remark']);
      const live = devices.deviceSerialMap[key];
      if (live) Object.assign(live, values);
      devices.changeDeviceInfo(db.deviceAll[key] ?? key, { ...values });
      if (Object.hasOwn(otherInfo, key)) Object.assign(otherInfo[key]!, values);
      else otherInfo[key] = { ...savedCopy(m, Object.keys(deviceFields)), onlySerial: key } as PagePhone;
    }
  }
  devices.updateDevices();
  devices.savedOtherInfo();
}

function applyGroups(groups: unknown): void {
  if (!Array.isArray(groups)) return;
  const devices = useDevicesStore();
  const tags = useTagsStore();
  const bySerial = new Map<string, string>();
  for (const phone of devices.deviceList) {
    if (!phone.onlySerial) continue;
    bySerial.set(phone.serial, phone.onlySerial);
    bySerial.set(phone.onlySerial, phone.onlySerial);
  }
  for (const group of groups) {
    if (!isPlainObject(group) || typeof group.name !== 'string' || !group.name.trim()) continue;
    const ids = (Array.isArray(group.ids) ? group.ids : [])
      .filter((id): id is string => typeof id === 'string' && id !== '' && !blockedKeys.has(id))
      .map((id) => bySerial.get(id) ?? id);
    const name = group.name.trim();
    if (tags.findKeyGroup(name)) tags.addDevice(name, ids);
    else tags.addTag(name, ids, false);
  }
}

export async function importData(): Promise<void> {
  const [file] = await pickFiles('file', { accept: '.vt' });
  if (!file) return;
  let reply;
  try {
    reply = await readTextFile(file, IMPORT_LIMIT_KIB);
  } catch (error) {
    reply = { code: 2 as const, error: errorText(error) };
  }
  if (reply.code !== 0) {
    console.error('import device information', reply);
    ui.message.error(t('deviceInfo.importFail'));
    return;
  }
  await importText(reply.text);
}

// ---- backups ----

const pad = (n: number) => String(n).padStart(2, '0');

// The slot length in hours ("autoBackupInterval", 4 unless a whole number from 1 to 24 is kept).
export function backupInterval(): number {
  const n = Number(localStorage.getItem(brandKey('autoBackupInterval')));
  return Number.isInteger(n) && n >= 1 && n <= 24 ? n : 4;
}

// "YYYY-MM-DD_<from>-<to>.vt" of the local day and hour slot of `now`.
export function backupName(now: Date, interval = backupInterval()): string {
  const from = Math.floor(now.getHours() / interval) * interval;
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}_${from}-${from + interval}.vt`;
}

const backupPattern = /^(\d{4})-(\d{2})-(\d{2})_(\d+)-(\d+)\.vt$/;

function backupDate(name: string): Date | undefined {
  const m = backupPattern.exec(name);
  if (!m) return undefined;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(date.getTime()) ? undefined : date;
}

// The backup files to delete at start: beyond the 100 newest, or else those whose day lies more
// than 30 days back. Names that are not backup names are never chosen.
export function retentionVictims(names: string[], now: Date): string[] {
  const dated = names
    .map((name) => ({ name, date: backupDate(name), from: Number(backupPattern.exec(name)?.[4] ?? 0) }))
    .filter((e): e is { name: string; date: Date; from: number } => e.date !== undefined);
  if (dated.length >= KEEP_FILES) {
    dated.sort((a, b) => b.date.getTime() - a.date.getTime() || b.from - a.from || (a.name < b.name ? 1 : -1));
    return dated.slice(KEEP_FILES).map((e) => e.name);
  }
  return dated
    .filter((e) => {
      const end = new Date(e.date);
      end.setDate(end.getDate() + KEEP_DAYS);
      return end.getTime() < now.getTime();
    })
    .map((e) => e.name);
}

async function backupFolder(): Promise<string> {
  const resource = await resolveDirectory('Resource');
  const folder = `${resource.replace(/\/+$/, '')}/${BACKUP_FOLDER}`;
  await makeDirectory(folder);
  return folder;
}

export async function writeBackup(now = new Date()): Promise<string | undefined> {
  try {
    const folder = await backupFolder();
    const path = `${folder}/${backupName(now)}`;
    await writeTextFile(path, await contentText());
    return path;
  } catch (error) {
    console.warn('backup', errorText(error));
    return undefined;
  }
}

// Once at start: old backups go; failures are only logged.
export async function pruneBackups(now = new Date()): Promise<string[]> {
  try {
    const folder = await backupFolder();
    const entries = await readDirectory(folder);
    const victims = retentionVictims(
      entries.filter((e) => e.name && !e.isDirectory).map((e) => e.name),
      now,
    );
    for (const name of victims) await removePath(`${folder}/${name}`).catch((error: unknown) => console.warn('backup', errorText(error)));
    return victims;
  } catch (error) {
    console.warn('backup', errorText(error));
    return [];
  }
}

// At most one write per 10 s: the first request writes at once, later ones within the window
// become one write at its end.
let gapTimer: ReturnType<typeof setTimeout> | undefined;
let pending = false;
let writing: Promise<unknown> = Promise.resolve();

function runWriter(): void {
  writing = writing.then(() => writeBackup());
  gapTimer = setTimeout(() => {
    gapTimer = undefined;
    if (!pending) return;
    pending = false;
    runWriter();
  }, BACKUP_GAP_MS);
}

export function backup(): void {
  console.warn('备份数据');
  if (gapTimer !== undefined) {
    pending = true;
    return;
  }
  runWriter();
}

// The last write requested so far (tests wait for it).
export function backupWritten(): Promise<unknown> {
  return writing;
}

export function resetBackups(): void {
  if (gapTimer !== undefined) clearTimeout(gapTimer);
  gapTimer = undefined;
  pending = false;
  writing = Promise.resolve();
}

export const deviceInfo = { importData, exportData };
export const deviceBackup = { backup };

// Tag changes request backups; old backups are pruned once.
export function startDeviceInfo(): void {
  tagHooks.requestBackup = backup;
  void pruneBackups();
}
