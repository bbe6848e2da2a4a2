// @vitest-environment node
// The page's modules against the real program: its browser face's WebSocket is the transport.
import { describe, expect, it } from 'vitest';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { invoke } from '@/native/invoke';
import { systemLanguage } from '@/i18n';
import { haveProgram, useRealProgram } from './realProgram';

describe.skipIf(!haveProgram)('the page modules with the real program', () => {
  // The program reads the user's language from the locale it was started with.
  const program = useRealProgram({ LC_ALL: 'en_US.UTF-8' });

  it('reads the configurations and writes config.toml', async () => {
    expect(await invoke('read_sys_config')).toEqual({ brand: { brand_code: 'QBRTN4K2PX' } });
    const config = await invoke('read_config');
    expect(config).toMatchObject({ input: { switch: true } });
    await invoke('write_config', { strConfig: JSON.stringify({ ...(config as object), input: { switch: false } }) });
    expect(await readFile(path.join(program.install.dataDir, 'config.toml'), 'utf8')).toMatch(/switch = false/);
    expect(await invoke('plugin:app|version')).toBe('3.5.59');
  });

  it("takes the page's language from the program's locale", async () => {
    expect(await invoke('get_windows_language')).toBe('en-US');
    expect(await systemLanguage()).toBe('en');
  });
});
