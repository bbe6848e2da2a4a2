import { createPinia, setActivePinia } from 'pinia';
import { createApp, ref, nextTick } from 'vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { persistPlugin } from '@/stores/persist';
import { useSettingsStore } from '@/stores/settings';
import { nativeConfigDefaults, usePageState } from '@/stores/pageState';
import { startSettingsRules, wallStream } from '@/stores/settingsRules';
import { startNativeConfig } from '@/stores/nativeConfig';

function stores() {
  const pinia = createPinia();
  pinia.use(persistPlugin);
  createApp({}).use(pinia);
  setActivePinia(pinia);
  return { settings: useSettingsStore(), state: usePageState() };
}

describe('settings', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'QBRTN77777');
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    wallStream.control = null;
  });

  it('keep the stream settings in range and hand them on to the wall', async () => {
    const { settings, state } = stores();
    const wall = { applyQualities: vi.fn(), applySize: vi.fn(), applyFps: vi.fn() };
    wallStream.control = wall;
    state.tagTypeTime = 0;
    startSettingsRules(settings, state);
    vi.advanceTimersByTime(1000);
    settings.screen.size = 20;
    settings.monitor.quality = -1;
    await nextTick();
    vi.advanceTimersByTime(499);
    expect(settings.screen.size).toBe(20);
    vi.advanceTimersByTime(1);
    expect(settings.screen.size).toBe(13);
    expect(settings.monitor.quality).toBe(0);
    expect(wall.applySize).toHaveBeenCalledWith('big', 23);
    expect(wall.applyQualities).toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem('config:QBRTN77777')!).screen.size).toBe(13);
  });

  it('hold the remote view kinds to their limits and restore the local values', async () => {
    const { settings, state } = stores();
    startSettingsRules(settings, state);
    settings.smailFps = 25;
    state.tagType = 'cloud';
    settings.smailFps = 30;
    expect(settings.smailFps).toBe(15);
    settings.monitor.size = 18;
    expect(settings.monitor.size).toBe(11);
    state.tagType = 'local';
    expect(settings.smailFps).toBe(25);
    expect(settings.monitor.size).toBe(10);
  });

  it('take an old unbranded entry over and set the column variable', async () => {
    localStorage.setItem('config', '{"placement":"left"}');
    const { settings, state } = stores();
    startSettingsRules(settings, state);
    expect(document.body.style.getPropertyValue('--small-col-num')).toBe('100');
    settings.smallColNum = 7;
    await nextTick();
    expect(document.body.style.getPropertyValue('--small-col-num')).toBe('100');
    settings.smallColNumFixed = true;
    await nextTick();
    expect(document.body.style.getPropertyValue('--small-col-num')).toBe('7');
    settings.smallColNum = '1a2';
    expect(settings.smallColNum).toBe(12);
    vi.advanceTimersByTime(500);
    expect(settings.placement).toBe('left');
    expect(localStorage.getItem('config')).toBeNull();
  });

  it('write the native configuration once for a burst of changes, with the last state', async () => {
    const fake = fakeTransport({
      read_config: () => '{"input":{"switch":true},"mode":{"hid":false}}',
      write_config: () => null,
    });
    setTransport(fake);
    const native = ref(nativeConfigDefaults());
    await startNativeConfig(native);
    expect(native.value.mode).toEqual({ hid: false });
    expect(native.value.airplay).toEqual({ name: '' });
    for (let i = 1; i <= 5; i++) {
      native.value.input.switch = i % 2 === 0;
      await nextTick();
      vi.advanceTimersByTime(50);
    }
    vi.advanceTimersByTime(500);
    const writes = fake.callsOf('write_config');
    expect(writes).toHaveLength(1);
    expect(JSON.parse(writes[0].strConfig as string).input.switch).toBe(false);
  });

  it('leave the defaults and write nothing after an empty reply', async () => {
    const fake = fakeTransport({ read_config: () => '', write_config: () => null });
    setTransport(fake);
    const native = ref(nativeConfigDefaults());
    await startNativeConfig(native);
    native.value.input.switch = false;
    await nextTick();
    vi.advanceTimersByTime(1000);
    expect(fake.callsOf('write_config')).toHaveLength(0);
  });
});
