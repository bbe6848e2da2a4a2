// The transport of the program's own pages: the global object that the program's bridge script
// defines before any page script runs (window.__VANTREL__).
import type { EventHandler, Transport } from './transport';

interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface VantrelBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  event: { listen(name: string, handler: (event: BridgeEvent) => void): () => void };
  app: { info: { name: string; version: string; identifier: string; label: string } };
}

declare global {
  interface Window {
    __VANTREL__?: VantrelBridge;
  }
}

export function bridgeTransport(bridge: VantrelBridge): Transport {
  return {
    call: (command, args) => bridge.invoke(command, args),
    listen: (event: string, handler: EventHandler) => bridge.event.listen(event, (e) => handler(e.payload)),
  };
}
