// How the page reaches the program. The page's code never touches a transport directly: it calls
// `invoke` and `listen` (./invoke.ts), and the transport behind them can be swapped: the bridge
// that the program injects into its own pages (./bridge.ts), a WebSocket to the program's browser
// face for tests that run page modules in Node (./websocket.ts), or a fake (./fake.ts).

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  // Resolves with the reply's value or rejects with the error's value (error texts are strings).
  call(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Listens to a backend event; returns the function that stops listening.
  listen(event: string, handler: EventHandler): () => void;
}

let current: Transport | null = null;

export function setTransport(transport: Transport | null): void {
  current = transport;
}

export function transport(): Transport {
  if (!current) throw new Error('no transport to the program is set');
  return current;
}
