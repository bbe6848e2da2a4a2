// Whole groups of the wall drawn only while in view: a stand-in of the group's last height out of
// view (1000 px before it was measured), scaled with the cell size, drawn at once under the pointer;
// a group going out of view takes its cells, and so their streams' visibility, with it.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { useDevicesStore, useDeviceDBStore, type PagePhone } from '@/stores/devices';
import { useSettingsStore } from '@/stores/settings';
import * as stream from '@/wire/stream';
import ScreenWall from '@/components/wall/ScreenWall.vue';
import { FakeIntersection } from './fixtures/fakeIntersection';

const phone = (n: number): PagePhone => ({ serial: `s${n}`, onlySerial: `s${n}`, sort: n, status: 'online', width: 390, height: 844 });
let restore = () => {};

beforeEach(() => {
  restore = FakeIntersection.install(false);
  localStorage.clear();
  setActivePinia(createPinia());
  (window as unknown as { tools: Record<string, unknown> }).tools ??= {};
  const phones = [1, 2, 3, 4].map(phone);
  useDeviceDBStore().init(phones);
  useDevicesStore().devices = Object.fromEntries(phones.map((p) => [p.serial, p]));
});
afterEach(() => {
  restore();
  document.body.innerHTML = '';
});

it('draws a group only in view, stands in with its last height, scales it with the cell size and draws it under the pointer', async () => {
  const settings = useSettingsStore();
  const drawn = vi.spyOn(stream, 'cellDrawn');
  const removed = vi.spyOn(stream, 'cellRemoved');
  const w = mount(ScreenWall, { attachTo: document.body });
  await nextTick();
  const groups = () => w.findAll('.lazy-group');
  expect(groups()).toHaveLength(1);
  // nothing is in view yet: every group is a 1000 px stand-in
  expect(w.findAll('.areaSelectItem')).toHaveLength(0);
  expect(groups().map((g) => (g.find('.lazy-group-placeholder').element as HTMLElement).style.height)).toEqual(groups().map(() => '1000px'));

  const first = groups()[0]!.element;
  FakeIntersection.show(first, true);
  await nextTick();
  const cells = groups()[0]!.findAll('.areaSelectItem');
  expect(cells).toHaveLength(4);
  // the group's cells draw themselves once they are in view too
  for (const c of cells) FakeIntersection.show(c.element, true);
  await nextTick();
  expect(drawn).toHaveBeenCalledTimes(cells.length);

  // out of view: its measured height stands in, and its phones are no longer drawn
  first.getBoundingClientRect = () => ({ height: 450 }) as DOMRect;
  FakeIntersection.show(first, false);
  await nextTick();
  expect(groups()[0]!.findAll('.areaSelectItem')).toHaveLength(0);
  expect((groups()[0]!.find('.lazy-group-placeholder').element as HTMLElement).style.height).toBe('450px');
  expect(removed).toHaveBeenCalledTimes(cells.length);

  // cell size from 432 (index 10) to 480 (index 11): the stand-in grows by the same ratio
  settings.monitor = { ...settings.monitor, size: 11 };
  await nextTick();
  expect((groups()[0]!.find('.lazy-group-placeholder').element as HTMLElement).style.height).toBe('500px');

  await groups()[0]!.find('.lazy-group-placeholder').trigger('mouseenter');
  expect(groups()[0]!.findAll('.areaSelectItem').length).toBe(cells.length);
  w.unmount();
});
