// The paste-text dialog fills the selected phones' pasteboards from the PC clipboard: every
// opening pushes the clipboard's text to every selected phone, also when the text is the one the
// dialog already showed, and a clipboard read that answers late never undoes a newer one.
import { afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { createApp, defineComponent, h } from 'vue';
import { loadLanguageAsync } from '@/i18n';
import { persistPlugin } from '@/stores/persist';
import { usePageState } from '@/stores/pageState';
import { useDevicesStore, type PagePhone } from '@/stores/devices';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import PasteTextDialog from '@/components/text/PasteTextDialog.vue';

const phone = (key: string, sort: number): PagePhone =>
  ({ serial: `${key}-serial`, onlySerial: key, sort, name: `手机${key}`, status: 'online', width: 750, height: 1334 }) as PagePhone;

let fake: FakeTransport;
let wrapper: VueWrapper | null;
// Clipboard reads the test answers by hand, in the order it chooses.
let reads: ((text: string) => void)[];

beforeAll(() => loadLanguageAsync('zh-CN'));
beforeEach(() => {
  localStorage.clear();
  const pinia = createPinia();
  pinia.use(persistPlugin);
  createApp({}).use(pinia);
  setActivePinia(pinia);
  reads = [];
  fake = fakeTransport({
    'plugin:clipboard-manager|read_text': () => new Promise<string>((resolve) => reads.push(resolve)),
    push_pasteboard: () => null,
  });
  setTransport(fake);
  const devices = useDevicesStore();
  devices.devices = Object.fromEntries([phone('A', 1), phone('B', 2)].map((p) => [p.serial, p]));
  devices.setSelectDevice(['A', 'B'], true);
  wrapper = mount(defineComponent({ render: () => h(PasteTextDialog) }), { attachTo: document.body });
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  document.body.innerHTML = '';
  setTransport(null);
});

async function setShown(on: boolean) {
  usePageState().pasteText = on;
  await flushPromises();
}
async function answer(read: number, text: string) {
  reads[read]!(text);
  await flushPromises();
}
const pushes = () => fake.callsOf('push_pasteboard').map((a) => `${a.serial}:${a.text}`);
const shown = () => document.body.querySelector<HTMLTextAreaElement>('[data-testid="paste-text-content"] textarea')?.value;

it('every opening pushes the clipboard to every selected phone, also the same text again', async () => {
  // An empty clipboard leaves the pasteboards alone while the text stays empty.
  await setShown(true);
  await answer(0, '');
  expect(pushes()).toEqual([]);
  await setShown(false);

  await setShown(true);
  await answer(1, '第一段');
  expect(pushes()).toEqual(['A-serial:第一段', 'B-serial:第一段']);

  // Closed and opened again with the clipboard unchanged: the phones' pasteboards may have
  // changed meanwhile, and Ctrl+D pastes what they hold.
  await setShown(false);
  await setShown(true);
  await answer(2, '第一段');
  expect(pushes().slice(2)).toEqual(['A-serial:第一段', 'B-serial:第一段']);

  // A read that answers while the dialog is closed pushes nothing; the next opening pushes.
  await setShown(false);
  await setShown(true);
  await setShown(false);
  await answer(3, '第二段');
  expect(pushes()).toHaveLength(4);
  await setShown(true);
  await answer(4, '第二段');
  expect(pushes().slice(4)).toEqual(['A-serial:第二段', 'B-serial:第二段']);
  expect(shown()).toBe('第二段');

  // A text that becomes empty is pushed as such.
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'v', ctrlKey: true }));
  await answer(5, '');
  expect(pushes().slice(6)).toEqual(['A-serial:', 'B-serial:']);
});

it('a read that answers after a newer one is dropped', async () => {
  await setShown(true);
  await setShown(false);
  await setShown(true);
  expect(reads).toHaveLength(2);
  await answer(1, '新的');
  await answer(0, '旧的');
  expect(shown()).toBe('新的');
  expect(pushes()).toEqual(['A-serial:新的', 'B-serial:新的']);

  // The same for Ctrl+V while the dialog is open.
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'v', ctrlKey: true }));
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'v', ctrlKey: true }));
  await flushPromises();
  expect(reads).toHaveLength(4);
  await answer(3, '最新');
  await answer(2, '较旧');
  expect(shown()).toBe('最新');
  expect(pushes().slice(2)).toEqual(['A-serial:最新', 'B-serial:最新']);
});
