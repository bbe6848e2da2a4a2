// A transport for unit tests: each command answers through a handler the test gives; calls are
// recorded; events are sent with `emit`. A command without a handler is refused like the
// program refuses an unknown name.
import type { EventHandler, Transport } from './transport';

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeTransport extends Transport {
  handlers: Map<string, FakeHandler>;
  calls: { command: string; args: Record<string, unknown> }[];
  on(command: string, handler: FakeHandler): FakeTransport;
  emit(event: string, payload: unknown): void;
  callsOf(command: string): Record<string, unknown>[];
}

export function fakeTransport(handlers: Record<string, FakeHandler> = {}): FakeTransport {
  const listeners = new Map<string, Set<EventHandler>>();
  const fake: FakeTransport = {
    handlers: new Map(Object.entries(handlers)),
    calls: [],
    on(command, handler) {
      fake.handlers.set(command, handler);
      return fake;
    },
    async call(command, args) {
      fake.calls.push({ command, args });
      const handler = fake.handlers.get(command);
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    callsOf: (command) => fake.calls.filter((c) => c.command === command).map((c) => c.args),
  };
  return fake;
}
