// The real program for tests of the page's modules: an installation started before the tests of
// the calling `describe` block, its browser face's WebSocket as the page's transport, all ended
// after them. Needs VANTREL_PROGRAM and PHONE_SIM (CTest gives them).
import { afterAll, beforeAll } from 'vitest';
import { setTransport } from '@/native/transport';
import { webSocketTransport, type WebSocketTransport } from '@/native/websocket';
// @ts-expect-error: the shared program rig is plain JavaScript
import { Installation } from '../../../tests/e2e/program.mjs';

export const haveProgram = Boolean(process.env.VANTREL_PROGRAM && process.env.PHONE_SIM);

export interface RealProgram {
  install: { dataDir: string; start(): Promise<{ socketUrl: string; stop(): Promise<void> }>; remove(): Promise<void> };
  run: { socketUrl: string; stop(): Promise<void> };
  transport: WebSocketTransport;
}

// `env`: variables the program is started with besides the installation's own.
export function useRealProgram(env: Record<string, string> = {}): RealProgram {
  const program = {} as RealProgram;
  beforeAll(async () => {
    program.install = await Installation.create({ phones: 0, env });
    program.run = await program.install.start();
    program.transport = webSocketTransport(program.run.socketUrl);
    await program.transport.opened;
    setTransport(program.transport);
  }, 600000);
  afterAll(async () => {
    program.transport?.close();
    await program.run?.stop();
    await program.install?.remove();
  }, 60000);
  return program;
}
