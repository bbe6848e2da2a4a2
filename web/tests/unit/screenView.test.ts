// Which picture address a screen view shows while phones arrive back to back, pictures load or
// fail, and the phone or page is hidden: the newest address offered must always end up shown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import type { PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { locaBase64ImgData, setImgData } from '@/wire/channel';
import { pageBus } from '@/utils/emitter';
import ScreenView from '@/components/wall/ScreenView.vue';

const url = (n: number) => `http://127.0.0.1:${40000 + n}/screenshot?rand=12345`;

let views: VueWrapper[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
  locaBase64ImgData.clear();
});
afterEach(() => {
  for (const v of views) v.unmount();
  views = [];
  vi.useRealTimers();
});

function view(serial = 's1') {
  const phone = reactive<PagePhone>({ serial, onlySerial: serial, status: 'online', width: 390, height: 844 } as PagePhone);
  const w = mount(ScreenView, { props: { phone, big: false, control: false, rotate: 0, imgStyle: {} }, attachTo: document.body });
  views.push(w);
  const img = () => w.find('img').element as HTMLImageElement;
  return {
    phone,
    img,
    shown: () => img().getAttribute('src'),
    settle: async (event: 'load' | 'error') => {
      img().dispatchEvent(new Event(event));
      await nextTick();
    },
  };
}

// An arrival pauses the wall's pictures for 600 ms; with phones arriving back to back it stays on.
async function arrivalPause(state: ReturnType<typeof usePageState>) {
  state.renderImage = false;
  await nextTick();
}

describe('screen view picture source', () => {
  it('takes an address offered during the arrival pause once the pause ends, even with 100 arrivals in a row', async () => {
    const state = usePageState();
    const v = view();
    let before = v.shown();
    for (let i = 0; i < 100; i++) {
      await arrivalPause(state);
      // Offered right after an arrival, so always inside a pause.
      if (i === 40) setImgData('s1', url(1));
      if (i === 70) setImgData('s1', url(2));
      await nextTick();
      expect(v.shown()).toBe(before);
      await vi.advanceTimersByTimeAsync(100);
      if (v.shown() !== before) await v.settle('load');
      before = v.shown();
    }
    await vi.advanceTimersByTimeAsync(600);
    expect(state.renderImage).toBe(true);
    expect(v.shown()).toBe(url(2));
  });

  it('shows the newest address offered while a picture loads once it settles, whether it loaded or failed', async () => {
    for (const outcome of ['load', 'error'] as const) {
      const v = view(`s-${outcome}`);
      setImgData(`s-${outcome}`, url(1));
      await nextTick();
      expect(v.shown()).toBe(url(1));
      setImgData(`s-${outcome}`, url(2));
      setImgData(`s-${outcome}`, url(3));
      await nextTick();
      expect(v.shown()).toBe(url(1));
      await v.settle(outcome);
      expect(v.shown(), outcome).toBe(url(3));
    }
  });

  it('a pause that ends while a picture still loads leaves the newest address waiting for that load only', async () => {
    const state = usePageState();
    const v = view();
    setImgData('s1', url(1));
    await nextTick();
    await arrivalPause(state);
    setImgData('s1', url(2));
    await vi.advanceTimersByTimeAsync(600);
    expect(v.shown()).toBe(url(1));
    await v.settle('load');
    expect(v.shown()).toBe(url(2));
  });

  it('retries a failed address when it is announced again, and leaves a loaded one alone', async () => {
    const v = view();
    setImgData('s1', url(1));
    await nextTick();
    const first = v.img();
    await v.settle('error');
    setImgData('s1', url(1));
    await nextTick();
    expect(v.img()).not.toBe(first);
    expect(v.shown()).toBe(url(1));
    const second = v.img();
    await v.settle('load');
    setImgData('s1', url(1));
    pageBus.emit('addDevice', v.phone);
    await nextTick();
    expect(v.img()).toBe(second);
  });

  it('a failed address re-announced during a pause is retried when the pause ends', async () => {
    const state = usePageState();
    const v = view();
    setImgData('s1', url(1));
    await nextTick();
    const first = v.img();
    await v.settle('error');
    await arrivalPause(state);
    setImgData('s1', url(1));
    await nextTick();
    expect(v.img()).toBe(first);
    await vi.advanceTimersByTimeAsync(600);
    expect(v.img()).not.toBe(first);
  });

  it('holds the address while the phone is hidden and shows it when the phone is shown again', async () => {
    const v = view();
    v.phone.hide = true;
    await nextTick();
    setImgData('s1', url(1));
    await nextTick();
    expect(v.shown()).toBeNull();
    v.phone.hide = false;
    await nextTick();
    expect(v.shown()).toBe(url(1));
  });

  it('"addDevice" sets the mapped address at once, pause or not', async () => {
    const state = usePageState();
    const v = view();
    await arrivalPause(state);
    setImgData('s1', url(1));
    pageBus.emit('addDevice', v.phone);
    await nextTick();
    expect(v.shown()).toBe(url(1));
  });
});
