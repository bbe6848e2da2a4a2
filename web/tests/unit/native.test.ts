import { describe, expect, it } from 'vitest';
import { fakeTransport } from '@/native/fake';
import { invoke, invokeAny, listen, readLenient } from '@/native/invoke';
import { setTransport } from '@/native/transport';

describe('the native door', () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    [' [1,2] ', [1, 2]],
    ['"text"', '"text"'],
    ['12', '12'],
    ['{broken', '{broken'],
    ['', ''],
    [7, 7],
    [null, null],
    [{ b: 2 }, { b: 2 }],
  ])('reads the reply %j leniently', (reply, read) => {
    expect(readLenient(reply)).toEqual(read);
  });

  it('calls through the transport and reads replies and events leniently', async () => {
    const fake = fakeTransport({ read_config: () => '{"input":{"switch":true}}' });
    setTransport(fake);
    expect(await invoke('read_config')).toEqual({ input: { switch: true } });
    await expect(invokeAny('no_such_command')).rejects.toBe('Command no_such_command not found');
    const seen: unknown[] = [];
    const stop = listen('showPrompt', (p) => seen.push(p));
    fake.emit('showPrompt', '{"type":"error","text":"x"}');
    stop();
    fake.emit('showPrompt', 'ignored');
    expect(seen).toEqual([{ type: 'error', text: 'x' }]);
  });
});
