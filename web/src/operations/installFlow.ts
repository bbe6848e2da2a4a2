// From the menu's "安装IPA" / "导入文件" to a finished queue record: the shell's file dialog, the
// record made from the chosen files, and the run started on the local platform.
import { reactive } from 'vue';
import { invokeAny } from '@/native/invoke';
import type { Call, PairReport } from './files';
import { importEntry, newRecord, type ImportFile, type InstallQueue, type QueueRecord, type QueueType } from './installQueue';
import type { Phone } from './runner';

export interface InstallFlowDeps {
  queue: InstallQueue;
  // The phones of the selection (`selectAll`).
  selection(): Phone[];
  platform: {
    installIPA(files: string[], queue: InstallQueue, record: QueueRecord, phones: Phone[]): Promise<void>;
    pushFile(files: ImportFile[], callback: (report: PairReport) => void, phones: Phone[]): Promise<void>;
  };
  autoFormat?: () => boolean;
  now?: () => number;
  call?: Call;
}

function chosenPaths(reply: unknown): string[] {
  if (typeof reply === 'string') return reply ? [reply] : [];
  return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export function createInstallFlow(deps: InstallFlowDeps) {
  const call = deps.call ?? invokeAny;
  const now = deps.now ?? Date.now;
  let installDialogs = 0;

  // Asks for files; a cancelled dialog makes no record. The record is shown in its dialog.
  async function choose(type: QueueType): Promise<QueueRecord | null> {
    const options: Record<string, unknown> = { multiple: true };
    if (type === 'apk') {
      options.title = '选择APK';
      options.filters = [{ name: 'IPA', extensions: ['ipa'] }];
      if (installDialogs++ === 0) {
        try {
          options.defaultPath = await call('plugin:path|resolve_directory', { directory: 'Download' });
        } catch {
          // No download folder: the dialog starts where the shell chooses.
        }
      }
    }
    let reply: unknown;
    try {
      reply = await call('plugin:dialog|open', { options });
    } catch (error) {
      console.error('file dialog', error);
      return null;
    }
    const paths = chosenPaths(reply);
    if (!paths.length) return null;
    const files = type === 'apk' ? paths : paths.map(importEntry);
    const record = newRecord(type, files, deps.selection(), now(), type === 'file' ? false : Boolean(deps.autoFormat?.()));
    deps.queue.setShowQueue(record);
    // The queue's reactive view of the record, so the dialogs follow what the run writes.
    return reactive(record);
  }

  // "开始安装" / "开始传输": the run goes on in the queue whether or not its dialog stays open. It
  // reaches the phones its total is planned on (the selection at the start): the platform's own
  // phones follow the mouse and the menu, and with the menu closed they can be none at all, which
  // would end the run at once with nothing sent.
  async function start(run: QueueRecord): Promise<void> {
    const record = reactive(run) as QueueRecord;
    if (record.status === 'installing' || !record.fileList.length) return;
    const phones = deps.selection();
    deps.queue.startQueue({ devices: phones, record, now: now() });
    if (record.type === 'apk') {
      await deps.platform.installIPA(record.fileList as string[], deps.queue, record, phones);
    } else {
      const files = record.fileList as ImportFile[];
      await deps.platform.pushFile(files, (report) => deps.queue.settle(record, report.device, files[report.j]!, report.msg), phones);
    }
    // Every pair has answered: the run is over even if a reply was lost on the way.
    if (record.status !== 'done') {
      record.showProgress = false;
      record.installDone = true;
      record.status = 'done';
    }
  }

  return { choose, start };
}

export type InstallFlow = ReturnType<typeof createInstallFlow>;
