// The shell's service commands the page uses, as small functions.
import type { BaseDirectory, DialogOpenOptions } from './commands';
import { invoke } from './invoke';

export const appVersion = () => invoke('plugin:app|version');
export const setWindowTitle = (value: string) => invoke('plugin:window|set_title', { label: 'main', value });
export const isMaximized = () => invoke('plugin:window|is_maximized', { label: 'main' });
export const isFullscreen = () => invoke('plugin:window|is_fullscreen', { label: 'main' });
export const setFullscreen = (value: boolean) => invoke('plugin:window|set_fullscreen', { label: 'main', value });
export const resolveDirectory = (directory: BaseDirectory, path?: string) =>
  invoke('plugin:path|resolve_directory', path === undefined ? { directory } : { directory, path });
export const pathExists = (path: string) => invoke('plugin:fs|exists', { path });
export const makeDirectory = (path: string) => invoke('plugin:fs|mkdir', { path, options: { recursive: true } });
export const writeTextFile = (path: string, data: string) => invoke('plugin:fs|write_text_file', { path, data });
export const readDirectory = (path: string) => invoke('plugin:fs|read_dir', { path });
export const removePath = (path: string) => invoke('plugin:fs|remove', { path });
export const shellOpen = (path: string) => invoke('plugin:shell|open', { path });
export const readClipboardText = () => invoke('plugin:clipboard-manager|read_text', {});
export const writeClipboardText = (text: string) => invoke('plugin:clipboard-manager|write_text', { text });
export const openDialog = (options: DialogOpenOptions) => invoke('plugin:dialog|open', { options });

// Creates an empty file; the handle the service answers is closed at once.
export async function createEmptyFile(path: string): Promise<void> {
  const rid = await invoke('plugin:fs|create', { path });
  await invoke('plugin:resources|close', { rid });
}
