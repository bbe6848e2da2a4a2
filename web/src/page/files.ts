// Page helpers around files and the clipboard.
import { h } from 'vue';
import { NButton } from 'naive-ui';
import { t } from '@/i18n';
import { errorText } from '@/native/invoke';
import {
  createEmptyFile,
  makeDirectory,
  openDialog,
  pathExists,
  resolveDirectory,
  shellOpen,
  writeClipboardText,
  writeTextFile,
} from '@/native/shell';
import type { ReadTextReply } from '@/workers/readText.worker';
import { ui } from './ui';

// Puts a non-empty text on the clipboard and says so ("复制成功", or `message`; nothing with
// message false).
export async function copyText(text: string, message: string | false = t('common.copySuccess')): Promise<boolean> {
  if (!text) return false;
  try {
    await writeClipboardText(text);
  } catch (error) {
    ui.message.error(errorText(error));
    return false;
  }
  if (message !== false) ui.message.success(message);
  return true;
}

function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
}

// The first name of `name`, "name (1).ext", "name (2).ext", … for which `taken` says no.
export async function freeName(name: string, taken: (candidate: string) => Promise<boolean>): Promise<string> {
  if (!(await taken(name))) return name;
  const [stem, ext] = splitName(name);
  for (let n = 1; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!(await taken(candidate))) return candidate;
  }
}

// Writes a text into the Download folder under `name` (a taken name gets " (n)") and says so for
// 5 s with a button that opens the folder. Resolves with the file's path.
export async function saveTextAsFile(text: string, name: string): Promise<string | undefined> {
  try {
    const folder = await resolveDirectory('Download');
    await makeDirectory(folder);
    const sep = folder.endsWith('/') ? '' : '/';
    const free = await freeName(name.replace(/[\\/]/g, '_'), (candidate) => pathExists(folder + sep + candidate));
    const path = folder + sep + free;
    await writeTextFile(path, text);
    ui.message.success(
      () =>
        h('span', [
          `${free}${t('common.downloadSuccess')}`,
          h(
            NButton,
            { text: true, type: 'primary', style: 'margin-left: 8px', onClick: () => void shellOpen(folder) },
            { default: () => t('viewFile.openDir') },
          ),
        ]),
      { duration: 5000 },
    );
    return path;
  } catch (error) {
    ui.message.error(errorText(error));
    return undefined;
  }
}

// Reads a chosen file's text on a worker; a file above `limitKiB` gives {code: 1}.
export function readTextFile(file: Blob, limitKiB?: number): Promise<ReadTextReply> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('../workers/readText.worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<ReadTextReply>) => {
      worker.terminate();
      resolve(e.data);
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message));
    };
    worker.postMessage({ file, limitKiB });
  });
}

// Lets the user pick files: kind "file" through an HTML file input (File objects), otherwise
// through the program's open dialog (paths), with one filter of the accepted types' extensions.
export function pickFiles(kind: 'file', options?: { multiple?: boolean; accept?: string }): Promise<File[]>;
export function pickFiles(kind: 'path', options?: { multiple?: boolean; accept?: string }): Promise<string[]>;
export async function pickFiles(
  kind: 'file' | 'path',
  options: { multiple?: boolean; accept?: string } = {},
): Promise<File[] | string[]> {
  if (kind === 'file') {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.multiple = options.multiple ?? false;
      if (options.accept) input.accept = options.accept;
      input.onchange = () => resolve([...(input.files ?? [])]);
      input.oncancel = () => resolve([]);
      input.click();
    });
  }
  const extensions = (options.accept ?? '')
    .split(',')
    .map((a) => a.trim().replace(/^\./, ''))
    .filter((a) => a && !a.includes('/'));
  const picked = await openDialog({
    multiple: options.multiple ?? false,
    filters: extensions.length ? [{ name: extensions.join(', '), extensions }] : undefined,
  });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

// Makes sure a path exists: an empty file, or a folder with its parents.
export async function ensurePath(path: string, kind: 'file' | 'folder'): Promise<void> {
  if (await pathExists(path)) return;
  if (kind === 'folder') return void (await makeDirectory(path));
  const parent = path.slice(0, Math.max(path.lastIndexOf('/'), 0));
  if (parent && !(await pathExists(parent))) await makeDirectory(parent);
  await createEmptyFile(path);
}
