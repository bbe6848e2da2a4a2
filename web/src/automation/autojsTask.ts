// Script tasks: a ".js" or ".bat" file of the program's "script" folder run on phones by the task
// scheduler, reached by scripts through the Open API as `window.autojsTask`. The commands that
// would check a phone and run the file belong to phones this program does not drive; they are
// not in its command table, so a ".js" task is refused (no phone is ready) and the steps of a
// ".bat" task fail, which makes the scheduler drop the task.
import { t } from '@/i18n';
import { invokeAny } from '@/native/invoke';
import { errorText } from '@/native/invoke';
import { makeDirectory, pathExists, readDirectory, resolveDirectory } from '@/native/shell';
import { DeviceTask, schedulerClock, type TaskHooks, type TaskState } from './deviceTask';
import { actionTaskContext, parseLocalTime } from './actionTask';

export const SCRIPT_FOLDER = 'script';
export const NOT_READY = '正在安装app，请稍后';
export const WRONG_PATH = '路径不正确，请传入下方列表中的某项：';
// The check's answer for a phone whose accessibility service is still starting (a reply the
// check sends, not a text this page looks up).
const RETRY_REPLY = ['server', 'accessibility', 'p2'].join('.');

export interface ScriptEntry {
  label: string;
  value: string;
  isOk: boolean;
}

export interface AutoJsContext {
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  scriptFolder: () => Promise<string>;
  listFolder: (folder: string) => Promise<string[]>;
  wait: (ms: number) => Promise<void>;
}

export const autojsContext: AutoJsContext = {
  invoke: (command, args) => invokeAny(command, args),
  scriptFolder: async () => `${(await resolveDirectory('Resource')).replace(/\/+$/, '')}/${SCRIPT_FOLDER}`,
  // The page only reads the program's folder (it writes nowhere there but into its backups), so a
  // missing script folder is asked for once and, refused, lists nothing.
  listFolder: async (folder) => {
    if (!(await pathExists(folder))) {
      await makeDirectory(folder).catch((error: unknown) => console.warn('script folder', errorText(error)));
      return [];
    }
    return (await readDirectory(folder)).map((e) => e.name);
  },
  wait: (ms) => new Promise((r) => schedulerClock.setTimeout(() => r(), ms)),
};

export function bindAutoJs(ctx: Partial<AutoJsContext>): void {
  Object.assign(autojsContext, ctx);
}

// "js" or "bat" by the path's extension (none counts as "js"); anything else runs nothing.
export function scriptKind(path: string): 'js' | 'bat' | undefined {
  const dot = path.lastIndexOf('.');
  if (dot < 0) return 'js';
  const ext = path.slice(dot + 1);
  return ext === 'js' || ext === 'bat' ? ext : undefined;
}

// A path from its drive letter on ("C:\…"), where a prefix stands before it.
function fromDrive(path: string): string {
  const m = /[A-Z]:(?!.*[A-Z]:)/.exec(path);
  return m ? path.slice(m.index) : path;
}

export class AutoJSTask extends DeviceTask {
  async pRun(onlySerial: string, state: TaskState): Promise<void> {
    const phone = actionTaskContext.phone(onlySerial);
    if (!phone) return;
    const path = String(state.action.value ?? '');
    const kind = scriptKind(path);
    if (!kind) return;
    await autojsContext.invoke(kind === 'js' ? 'exec_autojs' : 'exec_command', { serial: phone.serial, fileName: path });
  }
}

async function list(): Promise<ScriptEntry[]> {
  const folder = await autojsContext.scriptFolder();
  const names = await autojsContext.listFolder(folder);
  return names
    .filter((name) => name.endsWith('.js') || name.endsWith('.bat'))
    .map((name) => ({ label: name, value: fromDrive(`${folder}/${name}`), isOk: true }));
}

// Whether a phone may run a ".js" file now; a failed check counts as not ready.
async function ready(serial: string, retried = false): Promise<boolean> {
  let reply: unknown;
  try {
    reply = await autojsContext.invoke('exec_autojs_check', { serial });
  } catch (error) {
    console.warn('exec_autojs_check', error);
    return false;
  }
  if (reply === '' || reply === null || reply === undefined) return true;
  if (reply === RETRY_REPLY && !retried) {
    await autojsContext.wait(1000);
    return ready(serial, true);
  }
  console.warn('exec_autojs_check', serial, reply);
  return false;
}

interface CreateRecord {
  path?: unknown;
  startTimes?: unknown;
  count?: unknown;
  taskInterval?: unknown;
  deviceInterval?: unknown;
  devices?: unknown;
}

const numberOr = (v: unknown, fallback: number) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
};

let taskHooks: TaskHooks = {};
export function setAutoJsHooks(hooks: TaskHooks): void {
  taskHooks = hooks;
}

interface Checked {
  entry: ScriptEntry;
  startTimes: number[];
  phones: Map<string, string>;
  count: number;
  interval: number[];
  deviceInterval: number;
}

// Checks one record as the client sent it; throws the user's text.
async function check(record: CreateRecord, entries: ScriptEntry[]): Promise<Checked> {
  const r = typeof record === 'object' && record !== null ? record : {};
  const entry = entries.find((e) => e.value === r.path);
  if (!entry) throw new Error(`${WRONG_PATH}\n${entries.map((e) => e.value).join('\n')}`);

  const texts = Array.isArray(r.startTimes) ? r.startTimes : r.startTimes == null ? [] : [r.startTimes];
  const nowSecond = Math.floor(schedulerClock.now() / 1000) * 1000;
  const startTimes = texts.map((text) => {
    const at = typeof text === 'number' ? text : parseLocalTime(text);
    if (!Number.isFinite(at) || Math.floor(at / 1000) * 1000 <= nowSecond) throw new Error(t('fun.action.msg.startTimeError'));
    return at;
  });

  const keys = Array.isArray(r.devices) ? r.devices : typeof r.devices === 'string' ? r.devices.split(',') : [];
  const phones = new Map<string, string>();
  for (const key of keys) {
    const phone = actionTaskContext.phone(String(key));
    if (phone) phones.set(phone.onlySerial, phone.serial);
  }
  if (phones.size === 0) throw new Error(t('fun.action.msg.noDevice'));

  if (scriptKind(entry.value) !== 'bat') {
    const checks = await Promise.all([...phones.values()].map((serial) => ready(serial)));
    if (checks.some((ok) => !ok)) throw new Error(NOT_READY);
  }

  return {
    entry,
    startTimes,
    phones,
    count: numberOr(r.count, 0),
    interval: Array.isArray(r.taskInterval) ? r.taskInterval.map((v) => numberOr(v, 0)) : [numberOr(r.taskInterval, 0)],
    deviceInterval: Math.max(0, numberOr(r.deviceInterval, 0)),
  };
}

// One argument per record the client sent: all are checked before any task is created.
async function create(...records: CreateRecord[]): Promise<void> {
  const entries = await list();
  const checked: Checked[] = [];
  for (const record of records.length ? records : [{}]) checked.push(await check(record, entries));
  for (const c of checked) createTasks(c);
}

function createTasks({ entry, startTimes, phones, count, interval, deviceInterval }: Checked): void {
  const times: (number | undefined)[] = startTimes.length ? startTimes : [undefined];
  for (const startTime of times) {
    new AutoJSTask(
      {
        id: Math.floor(schedulerClock.random() * 100_000_000),
        createTime: Math.floor(schedulerClock.now() / 1000),
        taskType: 'autoJs',
        devices: [...phones.keys()],
        action: { name: entry.label, value: entry.value },
        count: 0,
        total: count <= 0 ? Infinity : count,
        taskInterval: [interval[0] ?? 0, interval[1] ?? interval[0] ?? 0],
        deviceInterval,
        isStart: false,
        isFinish: false,
        ...(startTime === undefined ? {} : { startTime }),
      },
      taskHooks,
    );
  }
}

function remove(idOrName: unknown, serials: unknown): void {
  const asId = typeof idOrName === 'number' ? idOrName : typeof idOrName === 'string' && /^\d+$/.test(idOrName) ? Number(idOrName) : NaN;
  const state = DeviceTask.states.find((s) => s.id === asId) ?? DeviceTask.states.find((s) => s.action?.name === idOrName);
  if (!state) throw new Error(`${t('fun.action.msg.removeNoTask')}${String(idOrName)}`);
  const keys = Array.isArray(serials) ? serials : typeof serials === 'string' ? serials.split(',') : [];
  for (const key of keys) DeviceTask.removeDevice(state.id, actionTaskContext.phone(String(key))?.onlySerial ?? String(key));
}

export const autojsTaskApi = { list, create, remove };
