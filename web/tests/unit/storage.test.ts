import { beforeEach, describe, expect, it } from 'vitest';
import { deserialize, serialize, useBrandStorage, usePlainStorage } from '@/composables/storage';

describe('storage helpers', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'QBRTN77777');
  });

  it.each([
    [true, 'true'],
    [12.5, '12.5'],
    ['text', 'text'],
    [{ a: [1] }, '{"a":[1]}'],
  ])('stores %j as %s and reads it back', (value, text) => {
    expect(serialize(value)).toBe(text);
    expect(deserialize(text, value)).toEqual(value);
  });

  it.each([
    ['yes', false, false],
    ['abc', 3, 3],
    ['{broken', { a: 1 }, { a: 1 }],
    ['[1]', { a: 1 }, { a: 1 }],
  ])('an entry %s that does not parse as its kind gives the default', (raw, fallback, read) => {
    expect(deserialize(raw, fallback)).toEqual(read);
  });

  it('writes the default when missing and every change at once', () => {
    const dark = usePlainStorage('dark', false);
    expect(localStorage.getItem('dark')).toBe('false');
    dark.value = true;
    expect(localStorage.getItem('dark')).toBe('true');
    const fold = useBrandStorage('mainFoldKey', { on: false });
    fold.value.on = true;
    expect(localStorage.getItem('mainFoldKey:QBRTN77777')).toBe('{"on":true}');
  });

  it('takes an unbranded entry over into the brand entry', () => {
    localStorage.setItem('showSmallZoom', 'false');
    expect(useBrandStorage('showSmallZoom', true).value).toBe(false);
    expect(localStorage.getItem('showSmallZoom')).toBeNull();
    expect(localStorage.getItem('showSmallZoom:QBRTN77777')).toBe('false');
  });
});
