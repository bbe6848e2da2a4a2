// The program's commands and the shell's service commands that the page calls, with their
// arguments and their replies as the page reads them (after the lenient read of ./invoke.ts: a
// reply that is JSON text of an object or array arrives parsed, any other text as text).

export interface SysConfig {
  brand?: { brand_code?: string };
}

export interface NativeConfigRecord {
  [group: string]: Record<string, unknown>;
}

export interface ApiResponse {
  success: boolean;
  message: string;
  code: number;
  result?: unknown;
  timestamp?: number;
}

type Text = string;
type NoArgs = Record<never, never>;

// name → [arguments, reply]
export interface Commands {
  read_sys_config: [NoArgs, SysConfig | Text];
  read_config: [NoArgs, NativeConfigRecord | Text];
  write_config: [{ strConfig: string }, null];
  get_ws_port: [NoArgs, number];
  input_enter: [{ serial: string }, number | Text];
  get_cur_time: [NoArgs, { timestamp?: number | string } | Text];
  check_service: [NoArgs, ApiResponse];
  get_windows_language: [NoArgs, Text];
  oem_adv_config: [NoArgs, { data?: unknown } | Text];
  get_brand_cloud_service: [{ brandCode: string }, { code?: number; msg?: string; data?: unknown } | Text];
  get_computer_id: [NoArgs, Text];
  get_computer_name: [NoArgs, Text];
  version_notice: [NoArgs, { data?: { Content?: unknown } } | Text];
  start_updater: [NoArgs, unknown];
  sync_client_stat: [{ paramMap: Record<string, string> }, unknown];
  open_api_ws_connect: [NoArgs, null];
  get_open_api_port: [NoArgs, number];
  check_client_token: [NoArgs, boolean];

  'plugin:app|version': [NoArgs, Text];
  'plugin:window|set_title': [{ label?: string; value: string }, null];
  'plugin:window|is_maximized': [{ label?: string }, boolean];
  'plugin:window|is_fullscreen': [{ label?: string }, boolean];
  'plugin:window|set_fullscreen': [{ label?: string; value: boolean }, null];
  'plugin:dialog|open': [{ options: DialogOpenOptions }, string | string[] | null];
  'plugin:fs|exists': [{ path: string; options?: FsOptions }, boolean];
  'plugin:fs|mkdir': [{ path: string; options?: FsOptions & { recursive?: boolean } }, null];
  'plugin:fs|create': [{ path: string; options?: FsOptions }, number];
  'plugin:fs|write_text_file': [{ path: string; data: string; options?: FsOptions }, null];
  'plugin:fs|read_dir': [{ path: string; options?: FsOptions }, DirEntry[]];
  'plugin:fs|remove': [{ path: string; options?: FsOptions & { recursive?: boolean } }, null];
  'plugin:resources|close': [{ rid: number }, null];
  'plugin:path|resolve_directory': [{ directory: BaseDirectory; path?: string }, Text];
  'plugin:path|join': [{ paths: string[] }, Text];
  'plugin:sql|load': [{ db: string }, Text];
  'plugin:sql|execute': [{ db: string; query: string; values?: unknown[] }, { rowsAffected: number; lastInsertId: number }];
  'plugin:sql|select': [{ db: string; query: string; values?: unknown[] }, Record<string, unknown>[]];
  'plugin:shell|open': [{ path: string; with?: string }, null];
  'plugin:clipboard-manager|write_text': [{ text: string; label?: string }, null];
  'plugin:clipboard-manager|read_text': [Record<string, never>, string];
  'plugin:event|emit': [{ event: string; payload?: unknown }, null];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type ReplyOf<K extends CommandName> = Commands[K][1];

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FsOptions {
  baseDir?: BaseDirectory;
}

export interface DialogOpenOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
  defaultPath?: string;
}

// The shell's base folders that the page uses (plugin:path|resolve_directory), by name.
export type BaseDirectory = 'Cache' | 'Data' | 'Document' | 'Download' | 'Resource';
