// The one door to the program: command calls and backend events.
//
//   const config = await invoke('read_config');             // typed by ./commands.ts
//   const stop = listen('showPrompt', (payload) => …);      // payload read leniently
//
// Replies and event payloads are read leniently: a JSON object or array is used as such (also
// when it arrives as JSON text), anything else as the received value.
import type { ArgsOf, CommandName, ReplyOf } from './commands';
import { transport } from './transport';

export function readLenient(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  const text = value.trim();
  if (!text.startsWith('{') && !text.startsWith('[')) return value;
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === 'object' ? parsed : value;
  } catch {
    return value;
  }
}

export async function invoke<K extends CommandName>(
  command: K,
  ...args: keyof ArgsOf<K> extends never ? [] | [ArgsOf<K>] : [ArgsOf<K>]
): Promise<ReplyOf<K>> {
  const reply = await transport().call(command, (args[0] ?? {}) as Record<string, unknown>);
  return readLenient(reply) as ReplyOf<K>;
}

// A call by a name the table does not type (window.invoke, the Open API relay).
export async function invokeAny(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return readLenient(await transport().call(command, args ?? {}));
}

// The same call, also writing "invoke log:", the name and the parsed reply to the console.
export async function invokeLog(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const reply = await invokeAny(command, args);
  console.log('invoke log:', command, reply);
  return reply;
}

export function listen(event: string, handler: (payload: unknown) => void): () => void {
  return transport().listen(event, (payload) => handler(readLenient(payload)));
}

// An error value of a failed call as text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
