// The page's one WebSocket to the client center: stream announcements come in
// ("VideoFrame JSON&&stream URL"), every KeyEvent for the phones goes out.
//
// The socket reopens 1 s after a close the page did not ask for, at most 20 times in a row (the
// count starts again after each open); a close the page asked for ends that. Records sent while it
// is not open wait and go out in order once it is. Binary frames are ignored: the server sends
// text only.
import { invoke } from '@/native/invoke';
import { deviceBus } from '@/utils/emitter';
import { announce } from './announcements';

export const RECONNECT_DELAY_MS = 1000;
export const RECONNECT_LIMIT = 20;
export const PORT_RETRY_MS = 3000;
export const MIN_URL_LENGTH = 40;

export type SocketState = 'CLOSED' | 'CONNECTING' | 'OPEN';

export interface KeyEvent {
  code?: number;
  serial?: string;
  size_scale?: number;
  bit_rate?: number;
  screen_model?: number;
  fps_model?: number;
  delay?: number;
  screen_off?: number;
  event?: number[];
  [extra: string]: unknown;
}

// What the channel reads from the rest of the page; bound once by the main module.
export interface ChannelContext {
  currentSerial: () => string | undefined;
  smailFps: () => number;
  isCloudClient: () => boolean;
}

let context: ChannelContext = { currentSerial: () => undefined, smailFps: () => 10, isCloudClient: () => false };

export function bindChannel(ctx: ChannelContext): void {
  context = ctx;
}

// serial → the last accepted stream URL; read by the screen views.
export const locaBase64ImgData = new Map<string, string>();
// serial → the last KeyEvent prepared for it (sent or not).
export const lastRecords = new Map<string, KeyEvent>();

export function imgEventName(serial: string): string {
  return `locaBase64ImgData_${serial}`;
}

export function setImgData(serial: string, url: string | undefined | null): void {
  if (!url || url.length < MIN_URL_LENGTH) return;
  locaBase64ImgData.set(serial, url);
  deviceBus.emit(imgEventName(serial), url);
}

// A WebSocket that reopens itself after unrequested closes and keeps what is sent while closed.
export class ReconnectingSocket {
  state: SocketState = 'CLOSED';
  private socket: WebSocket | null = null;
  private attempts = 0;
  private requested = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly queue: string[] = [];
  onmessage: ((data: string) => void) | null = null;
  onerror: (() => void) | null = null;
  // Sent first on every open, ahead of anything queued (the Open API's page handshake).
  greeting: string | null = null;

  // A new address takes effect at the next open.
  constructor(
    public url: string,
    private readonly limit = RECONNECT_LIMIT,
    startOpen = true,
  ) {
    if (startOpen) this.open();
  }

  // Opens a socket that is closed (created closed, closed on request, or out of attempts) with a
  // fresh series of attempts; an open or opening one is left alone.
  start(): void {
    if (this.state !== 'CLOSED' || this.timer) return;
    this.requested = false;
    this.attempts = 0;
    this.open();
  }

  private open(): void {
    this.timer = null;
    this.state = 'CONNECTING';
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.addEventListener('open', () => {
      if (this.socket !== socket) return;
      this.state = 'OPEN';
      this.attempts = 0;
      if (this.greeting !== null) socket.send(this.greeting);
      while (this.queue.length > 0 && socket.readyState === WebSocket.OPEN) socket.send(this.queue.shift()!);
    });
    socket.addEventListener('message', (e: MessageEvent) => {
      if (this.socket !== socket || typeof e.data !== 'string') return;
      this.onmessage?.(e.data);
    });
    socket.addEventListener('error', () => {
      if (this.socket === socket) this.onerror?.();
    });
    socket.addEventListener('close', () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.state = 'CLOSED';
      if (this.requested || this.attempts >= this.limit) return;
      this.attempts += 1;
      this.timer = setTimeout(() => this.open(), RECONNECT_DELAY_MS);
    });
  }

  get readyState(): SocketState {
    return this.state;
  }

  send(text: string): void {
    if (this.socket && this.socket.readyState === WebSocket.OPEN && this.queue.length === 0) this.socket.send(text);
    else this.queue.push(text);
  }

  // A close the page asks for: no reconnection after it.
  close(): void {
    this.requested = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    this.state = 'CLOSED';
    socket?.close();
  }
}

let socket: ReconnectingSocket | null = null;
let lastFrame: string | null = null;
let connectRun = 0;

export function clientCenterSocket(): ReconnectingSocket | null {
  return socket;
}

// One announcement: the record to the listeners, its URL to the image map.
export function onFrame(text: string): void {
  if (text === lastFrame) return;
  lastFrame = text;
  const [recordText, url] = text.split('&&');
  let record: unknown;
  try {
    record = JSON.parse(recordText ?? '');
  } catch {
    return;
  }
  if (!record || typeof record !== 'object' || Array.isArray(record)) return;
  const r = record as Record<string, unknown>;
  if (r.serial) setImgData(String(r.serial), url);
  announce(r);
}

// Asks the program for the client center's port (again every 3 s until it gives a number) and
// opens the socket. A rejected call leaves the page without a socket until socketReconnect.
export async function connect(): Promise<void> {
  const run = ++connectRun;
  for (;;) {
    const port = await invoke('get_ws_port');
    if (run !== connectRun) return;
    if (typeof port === 'number') {
      open(`ws://127.0.0.1:${port}`);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, PORT_RETRY_MS));
    if (run !== connectRun) return;
  }
}

function open(url: string): void {
  lastFrame = null;
  const s = new ReconnectingSocket(url);
  s.onmessage = onFrame;
  s.onerror = () => {
    if (context.isCloudClient()) s.close();
  };
  socket = s;
  (window as unknown as { ws: ReconnectingSocket }).ws = s;
}

export function socketReconnect(): Promise<void> {
  socket?.close();
  socket = null;
  return connect();
}

const whole = (value: unknown, fallback: number): number => {
  const n = Number(value);
  return Number.isFinite(n) ? Math.round(n) : fallback;
};

// Completes a KeyEvent, remembers it as its phone's last record and sends it when `immediate`.
// Every number is whole: the program drops a record whose `delay` has a fraction, and a delay
// computed as i × interval × 1000 often has one (3 × 0.3 × 1000 = 900.0000000000001).
export function sendKeyEvent(record: KeyEvent, immediate = true): KeyEvent {
  if (record.event === undefined) record.event = [];
  if (record.serial === undefined || record.serial === null || record.serial === '') return record;
  const isCurrent = record.serial === context.currentSerial();
  record.size_scale = Math.max(0, whole(record.size_scale ?? 0, 0));
  record.bit_rate = Math.min(3, Math.max(0, whole(record.bit_rate ?? 0, 0)));
  record.screen_model = whole(record.screen_model ?? 0, 0);
  record.fps_model = isCurrent ? 30 : whole(record.fps_model ?? context.smailFps(), context.smailFps());
  record.delay = Math.max(0, whole(record.delay ?? 0, 0));
  if (record.screen_off === undefined) record.screen_off = 2;
  if (record.code === undefined) record.code = 0;
  lastRecords.set(record.serial, record);
  let text: string;
  try {
    text = JSON.stringify(record);
  } catch {
    text = record as unknown as string;
  }
  if (localStorage.getItem('localLogSerial') === record.serial) console.warn('send data', record);
  if (immediate && socket) socket.send(text);
  return record;
}

export function sendControlEvent(
  serial: string,
  bytes: ArrayLike<number>,
  extra: Partial<KeyEvent> = {},
  options: { immediate?: boolean } = {},
): KeyEvent {
  const record: KeyEvent = { ...extra, code: extra.code ?? 0, serial, delay: extra.delay || 0, event: Array.from(bytes) };
  return sendKeyEvent(record, options.immediate ?? true);
}

export function sendControlEventToList(serials: string, bytes: ArrayLike<number>, extra: Partial<KeyEvent> = {}): KeyEvent[] {
  return serials
    .split(',')
    .filter((s) => s !== '')
    .map((serial) => sendControlEvent(serial, bytes, extra));
}

// Starts the channel once from the main module; the socket closes with the page.
export function startChannel(ctx: ChannelContext): void {
  bindChannel(ctx);
  const w = window as unknown as Record<string, unknown>;
  w.socketReconnect = socketReconnect;
  (window.tools as Record<string, unknown>).sendControlEvent = sendControlEvent;
  (window.tools as Record<string, unknown>).sendControlEventToList = sendControlEventToList;
  (window.tools as Record<string, unknown>).sendKeyEvent = sendKeyEvent;
  window.addEventListener('beforeunload', () => socket?.close());
  connect().catch((error: unknown) => console.warn('get_ws_port', error));
}

// For tests: forget the socket and what was received.
export function resetChannel(): void {
  socket?.close();
  socket = null;
  lastFrame = null;
  connectRun++;
  locaBase64ImgData.clear();
  lastRecords.clear();
}
