// @vitest-environment node
// The page's modules against the real program: its browser face's WebSocket is the transport.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { invoke, invokeAny } from '@/native/invoke';
import { setTransport } from '@/native/transport';
import { webSocketTransport, type WebSocketTransport } from '@/native/websocket';
import { systemLanguage } from '@/i18n';
// @ts-expect-error: the shared program rig is plain JavaScript
import { Installation } from '../../../tests/e2e/program.mjs';

const haveProgram = Boolean(process.env.VANTREL_PROGRAM && process.env.PHONE_SIM);

describe.skipIf(!haveProgram)('the page modules with the real program', () => {
  let install: { dataDir: string; start(): Promise<{ socketUrl: string; stop(): Promise<void> }>; remove(): Promise<void> };
  let run: { socketUrl: string; stop(): Promise<void> };
  let transport: WebSocketTransport;

  beforeAll(async () => {
    install = await Installation.create({ phones: 0 });
    run = await install.start();
    transport = webSocketTransport(run.socketUrl);
    await transport.opened;
    setTransport(transport);
  }, 600000);

  afterAll(async () => {
    transport?.close();
    await run?.stop();
    await install?.remove();
  }, 60000);

  it('reads the configurations and writes config.toml', async () => {
    expect(await invoke('read_sys_config')).toEqual({ brand: { brand_code: 'QBRTN4K2PX' } });
    const config = await invoke('read_config');
    expect(config).toMatchObject({ input: { switch: true } });
    await invoke('write_config', { strConfig: JSON.stringify({ ...(config as object), input: { switch: false } }) });
    expect(await readFile(path.join(install.dataDir, 'config.toml'), 'utf8')).toMatch(/switch = false/);
    expect(await invoke('plugin:app|version')).toBe('3.5.59');
  });

  it('takes the failure path of commands that are not there yet', async () => {
    await expect(invokeAny('get_cur_time')).rejects.toBe('command get_cur_time is not available yet');
    expect(await systemLanguage()).toBe('zh-CN');
  });
});
