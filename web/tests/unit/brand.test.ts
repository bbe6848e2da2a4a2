import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { brandState, fetchBrandConfiguration, mergeBrandConfiguration, windowTitle } from '@/brand/brand';
import { brandTable } from '@/brand/table';
import { themeOverrides } from '@/page/uiConfig';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';

describe('brand', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['3.5.59', 'v3.5.59'],
    ['3.5.0', 'v3.5'],
  ])('shows version %s as %s in the title', (version, shown) => {
    expect(windowTitle(brandTable.QBRTN77777, version, true, '')).toBe(`万澜投屏 ${shown}  `);
  });

  it('names a partner contact and the input mode in the title', () => {
    expect(windowTitle({ name: 'P', contact: 'qq 1' }, '1.2.3', false, 'HID')).toBe('P v1.2.3 [qq 1] [HID]');
    expect(windowTitle({ name: 'P', contact: 'qq 1' }, '1.2.3', true, '')).toBe('P v1.2.3  ');
  });

  it('resolves relative images against the brand folder and merges presets', () => {
    const merged = mergeBrandConfiguration(
      { name: 'X', config: { placement: 'left', rotate: 0 }, logoPath: '/brand/X/logo.png' },
      {
        banner: [['a.png', 'https://l'], ['https://cdn/b.png', '']],
        contactQrcode: [['img', 'dir/q.png'], ['img', 'http://q'], ['img', '']],
        config: { rotate: 90 },
      },
      'QBRTN77777',
    );
    expect(merged.banner).toEqual([['brand_conf/brand/QBRTN77777/a.png', 'https://l'], ['https://cdn/b.png', '']]);
    expect(merged.contactQrcode).toEqual([['img', 'brand_conf/brand/QBRTN77777/q.png'], ['img', 'http://q'], ['img', '']]);
    expect(merged.config).toEqual({ placement: 'left', rotate: 90 });
    expect(merged.logoPath).toBeUndefined();
  });

  it('asks for the brand configuration 3 s apart ten times, then every 10 s', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let answer: unknown = Promise.reject('command oem_adv_config is not available yet');
    const fake = fakeTransport({ oem_adv_config: () => answer });
    setTransport(fake);
    const result = fetchBrandConfiguration();
    const calls = () => fake.callsOf('oem_adv_config').length;
    await vi.advanceTimersByTimeAsync(0);
    expect(calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000 * 9);
    expect(calls()).toBe(10);
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls()).toBe(10);
    await vi.advanceTimersByTimeAsync(7000);
    expect(calls()).toBe(11);
    answer = '{"data":"{\\"name\\":\\"N\\"}"}';
    await vi.advanceTimersByTimeAsync(10000);
    expect(await result).toBe('{"name":"N"}');
    void brandState;
  });

  it('lightens the main colour by 15 for hover and press', () => {
    expect(themeOverrides('#27b148').common?.primaryColorHover).toBe('#36c057');
  });
});
