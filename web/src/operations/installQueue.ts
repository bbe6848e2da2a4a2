// The install queue: runs of app installs and file imports with their per-pair status, kept
// until their dialog is closed after they finish, and the dialog's creeping bar.
import { reactive } from 'vue';
import type { Phone } from './runner';

export type QueueType = 'apk' | 'file';

export interface ImportFile {
  name: string;
  path: string;
  dir: string;
}

export interface PairStatus {
  file: string;
  type: 9 | 1 | 99 | -1;
  text: string;
}

export interface QueueRecord {
  id: number;
  type: QueueType;
  fileList: (string | ImportFile)[];
  devices: Phone[];
  status: 'waiting' | 'installing' | 'done';
  total: number;
  count: number;
  showProgress: boolean;
  installDone: boolean;
  installStatus: Record<string, PairStatus[]>;
  deviceFileDetail: Record<string, Record<string, { transferOk: boolean }>>;
  viewStatus: boolean;
  startTime: number;
  autoFormat: boolean;
  progress: unknown[];
}

// The status a pair takes from a transfer's reply.
export function pairStatus(msg: unknown, file: string): PairStatus {
  const text = typeof msg === 'string' ? msg : msg === undefined || msg === null ? 'OK' : String(msg);
  if (text === 'OK') return { file, type: 1, text: '完成' };
  if (text === 'adb error: No space left on device') return { file, type: 99, text: '手机空间不足' };
  if (text === 'adb error: closed' || text === 'early eof') return { file, type: 99, text: '传输中断' };
  if (text === 'error') return { file, type: 99, text: '传输失败' };
  return { file, type: -1, text };
}

// Splits a chosen path at its last "/" into an import entry.
export function importEntry(full: string): ImportFile {
  const at = full.lastIndexOf('/');
  return { name: full.slice(at + 1), path: at < 0 ? '' : full.slice(0, at), dir: full };
}

export function fileKey(file: string | ImportFile): string {
  return typeof file === 'string' ? file : file.dir;
}
export function fileLabel(file: string | ImportFile): string {
  return typeof file === 'string' ? file.slice(file.lastIndexOf('/') + 1) : file.name;
}

export function newRecord(type: QueueType, fileList: (string | ImportFile)[], devices: Phone[], now: number, autoFormat = false): QueueRecord {
  return {
    id: now,
    type,
    fileList,
    devices: devices.map((d) => ({ ...d })),
    status: 'waiting',
    total: 0,
    count: 0,
    showProgress: false,
    installDone: false,
    installStatus: {},
    deviceFileDetail: {},
    viewStatus: false,
    startTime: now,
    autoFormat,
    progress: [],
  };
}

// A phone's colour in the dialog's grid.
export function phoneState(statuses: PairStatus[] | undefined): 'running' | 'done' | 'failed' | 'waiting' {
  if (!statuses?.length) return 'waiting';
  if (statuses.some((s) => s.type === 99 || s.type === -1)) return 'failed';
  if (statuses.some((s) => s.type === 9)) return 'running';
  return 'done';
}

// A file is done when every phone has a result for it.
export function fileDone(record: QueueRecord, file: string | ImportFile): boolean {
  const label = record.type === 'apk' ? fileKey(file) : fileLabel(file);
  const lists = Object.values(record.installStatus);
  return lists.length > 0 && lists.every((list) => list.some((s) => s.file === label && s.type !== 9));
}

export interface InstallQueue {
  queue: QueueRecord[];
  showQueue: QueueRecord | null;
  add(record: QueueRecord): void;
  remove(id: number): void;
  onlySetShowQueue(record: QueueRecord | null): void;
  setShowQueue(record: QueueRecord, viewStatus?: boolean): void;
  startQueue(options: { devices: Phone[]; record?: QueueRecord; now?: number }): QueueRecord | null;
  // Counts one reply of a pair; ends the run when the record's count reaches its total.
  settle(record: QueueRecord, phone: Phone, file: string | ImportFile, msg: unknown): void;
  isApk(record: QueueRecord | null): boolean;
  isFile(record: QueueRecord | null): boolean;
}

// The dialog a shown record opens ("apk" → install, "file" → import).
export type DialogOpener = (type: QueueType) => void;

export function createInstallQueue(openDialog: DialogOpener = () => {}): InstallQueue {
  const q: InstallQueue = reactive({
    queue: [] as QueueRecord[],
    showQueue: null as QueueRecord | null,
    add(record: QueueRecord) {
      if (!record.id) record.id = Date.now();
      if (q.queue.some((r) => r.id === record.id)) return;
      q.queue.push(record);
    },
    remove(id: number) {
      const at = q.queue.findIndex((r) => r.id === id);
      if (at >= 0) q.queue.splice(at, 1);
    },
    onlySetShowQueue(record: QueueRecord | null) {
      q.showQueue = record;
    },
    setShowQueue(record: QueueRecord, viewStatus = false) {
      record.viewStatus = viewStatus;
      q.showQueue = record;
      openDialog(record.type);
    },
    startQueue({ devices, record, now = Date.now() }: { devices: Phone[]; record?: QueueRecord; now?: number }) {
      const r = record ?? q.showQueue;
      if (!r) return null;
      r.status = 'installing';
      r.startTime = now;
      r.count = 0;
      r.showProgress = true;
      r.installDone = false;
      r.total = devices.length * r.fileList.length;
      r.deviceFileDetail = Object.fromEntries(devices.map((d) => [d.onlySerial ?? d.serial, {}]));
      r.installStatus = Object.fromEntries(
        devices.map((d) => [d.serial, r.fileList.map((f) => ({ file: r.type === 'apk' ? fileKey(f) : fileLabel(f), type: 9 as const, text: '' }))]),
      );
      q.add(r);
      return r;
    },
    settle(record: QueueRecord, phone: Phone, file: string | ImportFile, msg: unknown) {
      const key = fileKey(file);
      const label = record.type === 'apk' ? key : fileLabel(file);
      const status = pairStatus(msg, label);
      const detail = (record.deviceFileDetail[phone.onlySerial ?? phone.serial] ??= {});
      detail[key] = { transferOk: status.type === 1 };
      const list = (record.installStatus[phone.serial] ??= []);
      const at = list.findIndex((s) => s.file === label && s.type === 9);
      if (at >= 0) list[at] = status;
      else list.push(status);
      record.count++;
      if (record.count >= record.total) {
        record.showProgress = false;
        record.installDone = true;
        record.status = 'done';
      }
    },
    isApk: (record: QueueRecord | null) => record?.type === 'apk',
    isFile: (record: QueueRecord | null) => record?.type === 'file',
  }) as InstallQueue;
  return q;
}

// Creeping bar: grows every 1.5 s by less the further it is, and stops at 0.95.
export function creepStep(value: number): number {
  if (value < 0.3) return value + 0.01;
  if (value < 0.6) return value + 0.005;
  if (value < 0.8) return value + 0.002;
  if (value < 0.9) return value + 0.001;
  if (value < 0.95) return value + 0.0005;
  return value;
}
// The bar's value when shown for a run that started `elapsedMs` ago: one step per whole second.
export function creepFrom(elapsedMs: number): number {
  let v = 0;
  const steps = Math.max(0, Math.floor(elapsedMs / 1000));
  for (let i = 0; i < steps; i++) {
    const next = creepStep(v);
    if (next === v) break;
    v = next;
  }
  return v;
}

// Installs each phone's files one after another, all phones at once; reports every reply.
export async function installOnPhones(
  files: string[],
  phones: Phone[],
  call: (serial: string, path: string) => Promise<unknown>,
  onReply: (phone: Phone, file: string, msg: unknown) => void,
): Promise<void> {
  await Promise.all(
    phones.map(async (phone) => {
      for (const file of files) {
        let msg: unknown;
        try {
          msg = await call(phone.serial, file);
        } catch (error) {
          msg = typeof error === 'string' ? error : error instanceof Error ? error.message : 'error';
        }
        onReply(phone, file, msg);
      }
    }),
  );
}

// The dialog's texts for a record: its title, the progress line, the per-file running state and
// the start button. A record without phones counts the selection's.
export function queueTexts(record: QueueRecord, selectionCount: number) {
  const phones = record.devices.length || selectionCount;
  const files = record.fileList.length;
  const apk = record.type === 'apk';
  const done = record.status === 'done';
  const running = apk ? '安装中' : '传输中';
  return {
    title: apk ? `向 ${phones} 台设备安装 ${files} 个IPA` : `向 ${phones} 台设备传输 ${files} 个文件 ${record.id}`,
    progress: done ? (apk ? '安装完成' : '传输完成') : `${running}（${record.count}/${record.total}）`,
    fileRunning: running,
    startButton: apk ? '开始安装' : '开始传输',
  };
}

const two = (n: number) => String(n).padStart(2, '0');
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// One record in the queue button's list.
export function queueSummary(record: QueueRecord) {
  const names = record.fileList.map((f) => fileLabel(f));
  return {
    phones: `手机：${record.devices.length}`,
    files: `文件：${record.fileList.length}`,
    start: `开始时间：${clockTime(record.startTime)}`,
    done: record.status === 'done',
    names: names.length > 1 ? names.map((n, i) => `${i + 1}. ${n}`) : names,
  };
}
