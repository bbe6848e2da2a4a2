// The ".vt" format: round trip, the exact bytes for a known pair, and the refusals.
import { createCipheriv } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { decodeVt, encodeVt, vtCipher } from '@/automation/vt';

const other = { key: 'abcdefghijklmnop', iv: 'abcdefghijklmno' };

describe('.vt files', () => {
  it('uses the build constants and round-trips any text', async () => {
    expect(vtCipher.key).toMatch(/^[a-z]{16}$/);
    expect(vtCipher.iv).toMatch(/^[a-z]{15}$/);
    for (const text of ['', '[]', JSON.stringify([{ name: '动作 1', logList: [{ type: 'touch', x: 1 }] }]), 'x'.repeat(16)]) {
      const hex = await encodeVt(text);
      expect(hex).toMatch(/^([0-9a-f]{32})+$/);
      expect(await decodeVt(hex)).toBe(text);
    }
  });

  it('writes AES-128-CBC with PKCS#7 and the vector’s zero byte, as lower-case hex', async () => {
    const iv = Buffer.concat([Buffer.from(other.iv), Buffer.alloc(1)]);
    const c = createCipheriv('aes-128-cbc', Buffer.from(other.key), iv);
    const expected = Buffer.concat([c.update('手机信息', 'utf8'), c.final()]).toString('hex');
    expect(await encodeVt('手机信息', other)).toBe(expected);
  });

  it.each([
    ['empty', ''],
    ['not hex', 'zz'.repeat(16)],
    ['a length that is no whole block', 'ab'.repeat(15)],
    ['bad padding', '00'.repeat(32)],
  ])('refuses %s', async (_n, hex) => {
    await expect(decodeVt(hex)).rejects.toThrow('not a .vt file');
  });

  it('refuses a file written with another pair', async () => {
    const hex = await encodeVt(JSON.stringify({ a: 'some longer content to fill blocks' }), other);
    await expect(decodeVt(hex).then((t) => JSON.parse(t))).rejects.toThrow();
  });
});
