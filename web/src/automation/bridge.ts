// The page's own connection to the Open API server. Outside scripts ask the server for the page's
// phones, tags, tasks or input; the server relays each such request here as a record naming a
// dotted path below the page's global object. The bridge reads that value or calls that function,
// writes the outcome into the record's response and sends the whole record back, every other
// field untouched, so the server can route the answer.
//
// Only the paths the server relays are resolved: any other path is refused with code 500 and
// nothing is read or called, so a client that reaches the port cannot walk the page's globals.
import { ReconnectingSocket, type SocketState } from '@/wire/channel';

export const OPEN_API_PORT = 33333;
export const BRIDGE_RECONNECT_LIMIT = 10;
export const HANDSHAKE = JSON.stringify({ action: 'web_conn_request', devices: 'all' });
export const SELECT_NOTICE_KEY = 'storage.deviceStore.setSelectDevice';

export const RELAY_KEYS: ReadonlySet<string> = new Set([
  'storage.devicesStore.deviceList',
  'storage.devicesStore.changeDeviceInfoAndSave',
  'storage.tagsStore.allTags',
  'storage.tagsStore.addTag',
  'storage.tagsStore.removeTag',
  'storage.tagsStore.renameTag',
  'storage.tagsStore.addDevice',
  'storage.tagsStore.removeDevice',
  'actionTask.list',
  'actionTask.create',
  'actionTask.remove',
  'autojsTask.list',
  'autojsTask.create',
  'autojsTask.remove',
  'globalClipboard.get',
  'openApi.controlInputs',
  'openApi.pushEvent',
  'openApi.controlTouches',
  'openApi.controlWheels',
  'openApi.mockSwipeUp',
  'openApi.mockSwipeDown',
  'openApi.mockSwipeLeft',
  'openApi.mockSwipeRight',
]);

// The page's lenient reading: JSON when it is JSON, else the text itself.
export function tolerantParse(text: unknown): unknown {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Arguments as a spread would give them: a list as it is, a text as its characters.
function spreadArguments(params: unknown): unknown[] {
  if (params === undefined) return [];
  if (Array.isArray(params)) return params;
  if (typeof params === 'string') return [...params];
  throw new TypeError(`params ${JSON.stringify(params)} is not an argument list`);
}

// Looks a dotted path up one segment at a time; a missing segment gives nothing.
function resolve(root: unknown, key: string): { value: unknown; owner: unknown } {
  let owner: unknown = undefined;
  let value: unknown = root;
  for (const segment of key.split('.')) {
    if (value === null || value === undefined) return { value: undefined, owner: undefined };
    owner = value;
    value = (value as Record<string, unknown>)[segment];
  }
  return { value, owner };
}

export interface BridgeLog {
  debug: (...args: unknown[]) => void;
  warn: (...args: unknown[]) => void;
}

// Handles one text from the server; resolves with the text sent back, or null when nothing is.
export async function handleBridgeMessage(
  text: string,
  root: unknown,
  send: (text: string) => void,
  log: BridgeLog = console,
): Promise<string | null> {
  const record = tolerantParse(text);
  if (!isObject(record)) return null;
  if (record.code === 10000 && record.data === null) return null;
  if (record.key === SELECT_NOTICE_KEY && record.request === undefined) {
    log.debug('openapi: selection notice dropped', record.key);
    return null;
  }
  const request = record.request;
  if (!isObject(request) || request.data === undefined || request.data === null) return null;
  const data = request.data;
  if (!isObject(record.response)) record.response = { code: 10000, message: 'SUCCESS', data: null };
  const response = record.response as Record<string, unknown>;
  const key = isObject(data) ? data.key : undefined;
  if (typeof key === 'string') {
    try {
      if (!RELAY_KEYS.has(key)) throw new Error(`key not allowed: ${key}`);
      const { value, owner } = resolve(root, key);
      if (typeof value === 'function') {
        const params = isObject(data) && 'params' in data ? tolerantParse(data.params) : undefined;
        const args = spreadArguments(params);
        response.data = await (value as (...a: unknown[]) => unknown).apply(owner, args);
      } else {
        response.data = value;
      }
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      response.code = 500;
      response.message = message;
      log.warn(message);
    }
  }
  const out = JSON.stringify(record);
  send(out);
  return out;
}

// Where the bridge dials: a fixed port, or one asked of the program before each open.
export type BridgePort = number | (() => Promise<unknown>);

// The bridge socket with its page events: created closed, opened on "openapi-open", closed for
// good on "openapi-close" and when the page unloads. Before each open it asks for the port the
// program listens on (the program's environment can move it off 33333); an answer that is not a
// port keeps the usual one.
export class OpenApiBridge {
  readonly socket: ReconnectingSocket;
  private run = 0;

  constructor(
    private readonly root: unknown = globalThis,
    private readonly port: BridgePort = OPEN_API_PORT,
    private readonly log: BridgeLog = console,
  ) {
    this.socket = new ReconnectingSocket(bridgeUrl(typeof port === 'number' ? port : OPEN_API_PORT), BRIDGE_RECONNECT_LIMIT, false);
    this.socket.greeting = HANDSHAKE;
    this.socket.onmessage = (text) => {
      handleBridgeMessage(text, this.root, (t) => this.socket.send(t), this.log).catch((e: unknown) => this.log.warn(e));
    };
  }

  get state(): SocketState {
    return this.socket.readyState;
  }

  open(): void {
    const ask = this.port;
    if (typeof ask === 'number') {
      this.socket.start();
      return;
    }
    if (this.socket.readyState !== 'CLOSED') return;
    const run = ++this.run;
    ask()
      .catch((error: unknown) => {
        this.log.warn('open api port', error);
        return OPEN_API_PORT;
      })
      .then((answer) => {
        // A close (or a later open) while the program was answering wins.
        if (run !== this.run) return;
        this.socket.url = bridgeUrl(isPort(answer) ? answer : OPEN_API_PORT);
        this.socket.start();
      });
  }

  close(): void {
    this.run += 1;
    this.socket.close();
  }

  send(text: string): void {
    this.socket.send(text);
  }
}

function isPort(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 && value <= 65535;
}

function bridgeUrl(port: number): string {
  return `ws://127.0.0.1:${port}`;
}
