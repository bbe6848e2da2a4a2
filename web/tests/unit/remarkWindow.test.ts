// A phone's note window: saved once, 2 s after the last edit or at closing, whichever comes first;
// a note changed elsewhere replaces the text without being saved again.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { loadLanguageAsync } from '@/i18n';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { bindDeviceWriter, useDeviceDBStore, useDevicesStore } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { resetBackups } from '@/page/deviceInfo';
import RemarkWindow from '@/components/listEditing/RemarkWindow.vue';

const DialogStub = defineComponent({
  emits: ['close'],
  setup(_p, { slots, emit }) {
    return () => h('div', [h('button', { class: 'close', onClick: () => emit('close') }), slots.default?.()]);
  },
});

beforeAll(() => loadLanguageAsync('zh-CN'));
beforeEach(() => {
  vi.useFakeTimers();
  resetBackups();
  setTransport(fakeTransport({ 'plugin:path|resolve_directory': () => '/opt/app', 'plugin:fs|mkdir': () => null, 'plugin:fs|write_text_file': () => null }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

function open() {
  const pinia = createPinia();
  setActivePinia(pinia);
  bindDeviceWriter({ insert: async () => {}, delete: async () => {} });
  const devices = useDevicesStore();
  useDeviceDBStore().init([{ serial: 'A', onlySerial: 'A', sort: 3, remark: '旧' }]);
  devices.initOtherInfo([{ serial: 'A', onlySerial: 'A', sort: 3, remark: '旧' }]);
  devices.devices = { A: { serial: 'A', onlySerial: 'A', sort: 3, remark: '旧', status: 'online' } };
  const state = usePageState();
  state.remarkDevice = [devices.devices.A];
  const save = vi.spyOn(devices, 'changeDeviceInfoAndSave');
  const wrapper = mount(RemarkWindow, { props: { phone: devices.devices.A! }, global: { plugins: [pinia], stubs: { MovableDialog: DialogStub } } });
  return { wrapper, save, devices, state };
}

describe('note window', () => {
  it('saves once 2 s after the last edit', async () => {
    const { wrapper, save } = open();
    const area = wrapper.find('textarea');
    await area.setValue('新 1');
    await vi.advanceTimersByTimeAsync(1500);
    await area.setValue('新 12');
    await vi.advanceTimersByTimeAsync(1999);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save.mock.calls.map((c) => c[1])).toEqual([{ remark: '新 12' }]);
  });

  it('saves once at closing within the 2 s, and leaves the open list', async () => {
    const { wrapper, save, state } = open();
    await wrapper.find('textarea').setValue('关前');
    await wrapper.find('button.close').trigger('click');
    await vi.advanceTimersByTimeAsync(5000);
    expect(save.mock.calls.map((c) => c[1])).toEqual([{ remark: '关前' }]);
    expect(state.remarkDevice).toEqual([]);
  });

  it('shows a note changed elsewhere without saving it', async () => {
    const { wrapper, save, devices } = open();
    devices.changeDeviceInfoAndSave('A', { remark: '别处改' });
    save.mockClear();
    await nextTick();
    expect((wrapper.find('textarea').element as HTMLTextAreaElement).value).toBe('别处改');
    await vi.advanceTimersByTimeAsync(5000);
    expect(save).not.toHaveBeenCalled();
  });
});
