import { createPinia, setActivePinia } from 'pinia';
import { effectScope } from 'vue';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserKeyVerdict } from '@/page/keys';
import { promptOf } from '@/page/prompt';
import { reportUsage, resetUsageCache } from '@/page/usage';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { fetchServerTime, resetServerTime, serverNow } from '@/services/serverTime';
import { Emitter } from '@/utils/emitter';
import { clampPosition, draggedHeight, draggedWidth } from '@/composables/dialogPosition';
import { openModal, openModals } from '@/components/common/modalHost';
import { shakeRequests } from '@/components/common/dialogStack';
import { usePanelFold } from '@/composables/panelFold';
import { usePageState } from '@/stores/pageState';
import { useSettingsStore } from '@/stores/settings';

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) => ({
  key: k,
  code: '',
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe('page-wide keys', () => {
  it.each([
    [key('F5'), 'block'],
    [key('F5', { shiftKey: true }), 'block'],
    [key('r', { ctrlKey: true }), 'cancel'],
    [key('R', { ctrlKey: true, shiftKey: true }), 'block'],
    [key('r', { ctrlKey: true, altKey: true }), 'pass'],
    [key('p', { ctrlKey: true }), 'block'],
    [key('F', { ctrlKey: true, shiftKey: true }), 'block'],
    [key('g', { ctrlKey: true }), 'block'],
    [key('u', { ctrlKey: true }), 'block'],
    [key('F12'), 'block'],
    [key('I', { ctrlKey: true, shiftKey: true }), 'block'],
    [key('J', { ctrlKey: true, shiftKey: true }), 'block'],
    [key('C', { ctrlKey: true, shiftKey: true }), 'block'],
    [key('a', { altKey: true }), 'block'],
    [key('a', { altKey: true, ctrlKey: true }), 'pass'],
    [key('c', { ctrlKey: true }), 'pass'],
    [key('a'), 'pass'],
  ])('%j is %s', (event, verdict) => {
    expect(browserKeyVerdict(event)).toBe(verdict);
  });
});

describe('prompts from the program', () => {
  it.each([
    ['hello', { type: 'info', text: 'hello', options: {} }],
    [{ type: 'error', text: 'common.exportSuccess', duration: 0 }, { type: 'error', text: 'common.exportSuccess', options: { duration: 0 } }],
    [{ type: 'info' }, undefined],
    [{ type: 'shout', text: 'x' }, undefined],
    ['', undefined],
  ])('%j shows %j', (payload, prompt) => {
    expect(promptOf(payload)).toEqual(prompt);
  });
});

describe('usage events', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'QBRTN77777');
    setActivePinia(createPinia());
    resetUsageCache();
  });

  it('are sent once a day, and again after a failed send', async () => {
    let fail = true;
    const fake = fakeTransport({
      'plugin:app|version': () => '3.5.59',
      get_computer_id: () => Promise.reject('command get_computer_id is not available yet'),
      sync_client_stat: () => (fail ? Promise.reject('down') : null),
    });
    setTransport(fake);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const once = { oncePerDayKey: 'snap' };
    expect(await reportUsage('snap', { on: true }, once)).toBe(false);
    fail = false;
    expect(await reportUsage('snap', { on: true }, once)).toBe(true);
    expect(await reportUsage('snap', { on: true }, once)).toBe(false);
    const sent = fake.callsOf('sync_client_stat').map((c) => c.paramMap as Record<string, string>);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toMatchObject({ event_name: 'snap', client_version: '3.5.59', computer_id: '', brand_code: 'QBRTN77777', on: 'true', user_account: '' });
    expect(fake.callsOf('plugin:app|version')).toHaveLength(1);
  });

  it('with a dedupe key are sent only once', async () => {
    setTransport(fakeTransport({ 'plugin:app|version': () => '1', get_computer_id: () => 'c', sync_client_stat: () => null }));
    expect(await reportUsage('e', {}, { dedupeKey: 'k' })).toBe(true);
    expect(await reportUsage('e', {}, { dedupeKey: 'k' })).toBe(false);
  });
});

describe('service time', () => {
  beforeEach(() => {
    resetServerTime();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('is asked ten times, 1 s apart, then given up', async () => {
    const fake = fakeTransport({ get_cur_time: () => Promise.reject('command get_cur_time is not available yet') });
    setTransport(fake);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fetched = fetchServerTime();
    const outcome = fetched.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(20000);
    expect(await outcome).toBe('获取 server 时间失败');
    expect(fake.callsOf('get_cur_time')).toHaveLength(10);
    expect(() => serverNow()).toThrow('服务器时间尚未初始化');
  });

  it('runs on from the answer', async () => {
    setTransport(fakeTransport({ get_cur_time: () => ({ timestamp: 1_000_000 }) }));
    await fetchServerTime();
    vi.advanceTimersByTime(250);
    expect(Math.round(serverNow())).toBeGreaterThanOrEqual(1_000_000);
  });
});

describe('event buses', () => {
  it('run every listener in order even when one throws', () => {
    const bus = new Emitter();
    const seen: number[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    bus.on('x', () => seen.push(1));
    bus.on('x', () => {
      throw new Error('boom');
    });
    bus.on('x', (n: number) => seen.push(n));
    bus.emit('x', 3);
    expect(seen).toEqual([1, 3]);
    expect(error).toHaveBeenCalledWith('emit error', expect.any(Error));
  });

  it('drop the listeners of a scope that ends', () => {
    const bus = new Emitter();
    const scope = effectScope();
    scope.run(() => bus.on('x', () => undefined));
    expect(bus.has('x')).toBe(true);
    scope.stop();
    expect(bus.has('x')).toBe(false);
  });
});

describe('movable dialogs', () => {
  const view = { width: 1000, height: 800 };
  it.each([
    [{ left: 900, top: 10 }, { left: 500, top: 10 }],
    [{ left: -30, top: -5 }, { left: 0, top: 0 }],
    [{ left: 100, top: 700 }, { left: 100, top: 500 }],
  ])('a window at %j is kept at %j', (at, kept) => {
    expect(clampPosition(at, { width: 500, height: 300 }, view)).toEqual(kept);
  });

  it('are resized within their limits', () => {
    expect(draggedHeight(400, 100, 300, view)).toBe(496);
    expect(draggedHeight(400, -300, 300, view)).toBe(300);
    expect(draggedHeight(400, 900, 300, view)).toBe(640);
    expect(draggedWidth(500, -200, 500, view)).toBe(500);
    expect(draggedWidth(500, 600, 500, view)).toBe(800);
  });

  it('open once per position key: a second open shakes the first', async () => {
    openModals.splice(0);
    const closed = vi.fn();
    const first = openModal({ positionKey: 'k', title: 'a', onClose: closed });
    const second = openModal({ positionKey: 'k', title: 'b' });
    expect(second).toBe(first);
    expect(openModals).toHaveLength(1);
    expect(openModals[0].options.title).toBe('b');
    expect(shakeRequests.k).toBe(1);
    expect(openModal({ positionKey: 'k', singleton: false }).key).not.toBe(first.key);
    expect(openModal({}).key).toMatch(/^theModelCommand-\d+-\d+$/);
    await first.close();
    await first.closed;
    expect(closed).toHaveBeenCalledOnce();
    expect(openModals).toHaveLength(2);
  });
});

describe('control panel folding', () => {
  beforeEach(() => {
    localStorage.clear();
    setActivePinia(createPinia());
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  function folded() {
    const state = usePageState();
    const settings = useSettingsStore();
    const panel = document.createElement('div');
    const scope = effectScope();
    const fold = scope.run(() => usePanelFold(state, settings, () => panel))!;
    state.mainFold = true;
    return { state, settings, fold };
  }
  const leave = (clientX: number, relatedTarget: EventTarget | null = null) =>
    ({ clientX, relatedTarget }) as unknown as MouseEvent;

  it('shows the folded panel from the icon and hides it 200 ms after leaving the icon', () => {
    const { state, fold } = folded();
    fold.enterIcon();
    expect(state.mainTemporaryShow).toBe(true);
    fold.leaveIcon();
    vi.advanceTimersByTime(199);
    expect(state.mainTemporaryShow).toBe(true);
    vi.advanceTimersByTime(1);
    expect(state.mainTemporaryShow).toBe(false);
  });

  it('keeps it while the pointer goes into the panel, or out through the right edge', () => {
    const { state, fold } = folded();
    fold.enterIcon();
    fold.leaveIcon();
    fold.enterPanel();
    vi.advanceTimersByTime(500);
    expect(state.mainTemporaryShow).toBe(true);
    fold.leavePanel(leave(window.innerWidth - 5));
    expect(state.mainTemporaryShow).toBe(true);
    fold.leavePanel(leave(100));
    expect(state.mainTemporaryShow).toBe(false);
  });
});
