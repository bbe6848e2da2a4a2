// The transport over the program's browser face: one WebSocket carrying
//   page → program  {"kind":"invoke","id":N,"cmd":"…","args":{…}}
//   program → page  {"kind":"reply","id":N,"ok":true|false,"value":…}
//                   {"kind":"event","name":"…","payload":…}
// Tests run page modules in Node against the real program with it (Node 20 needs
// --experimental-websocket for the global WebSocket).
import type { EventHandler, Transport } from './transport';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface WebSocketTransport extends Transport {
  opened: Promise<void>;
  close(): void;
}

// `url`: "ws://127.0.0.1:<port>/__vantrel/ws?token=<token>".
export function webSocketTransport(url: string): WebSocketTransport {
  const socket = new WebSocket(url);
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventHandler>>();
  let nextId = 1;

  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener('open', () => resolve());
    socket.addEventListener('error', () => reject(new Error(`cannot connect to ${url}`)));
  });
  socket.addEventListener('message', (e: MessageEvent) => {
    let message: { kind?: string; id?: number; ok?: boolean; value?: unknown; name?: string; payload?: unknown };
    try {
      message = JSON.parse(String(e.data));
    } catch {
      return;
    }
    if (message.kind === 'reply' && typeof message.id === 'number') {
      const p = pending.get(message.id);
      if (!p) return;
      pending.delete(message.id);
      if (message.ok) p.resolve(message.value);
      else p.reject(message.value);
    } else if (message.kind === 'event' && typeof message.name === 'string') {
      for (const handler of [...(listeners.get(message.name) ?? [])]) handler(message.payload);
    }
  });
  socket.addEventListener('close', () => {
    for (const p of pending.values()) p.reject('the connection to the program was closed');
    pending.clear();
  });

  return {
    opened,
    async call(command, args) {
      await opened;
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ kind: 'invoke', id, cmd: command, args }));
      });
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    close: () => socket.close(),
  };
}
