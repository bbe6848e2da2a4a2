// @vitest-environment jsdom
// The update flow: when the dialog shows, its notice (sanitised, or none after 10 s), the
// hand-over to the updater, the side-bar hint and the declined-update time. In jsdom: the
// sanitiser gives wrong output under happy-dom.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { loadLanguageAsync } from '@/i18n';
import { pageBus } from '@/utils/emitter';
import { ui } from '@/page/ui';
import { onCheckUpdate } from '@/page/backendEvents';
import {
  DECLINED_KEY,
  declineUpdate,
  dialogDrawn,
  hintShown,
  resetUpdateFlow,
  startUpdateFlow,
  updateDialog,
  updateNow,
} from '@/page/update';

const kept = new Map<string, unknown>();
vi.mock('idb-keyval', () => ({
  set: async (key: string, value: unknown) => void kept.set(key, value),
  get: async (key: string) => kept.get(key),
  del: async (key: string) => void kept.delete(key),
}));

let sim: FakeTransport;
let stop: () => void;
const check = (is_update: boolean, is_forced_update: boolean) => onCheckUpdate({ is_update, is_forced_update }, { afterCheckUpdate: () => {} });
const settle = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};

beforeAll(async () => {
  await loadLanguageAsync('zh-CN');
});
beforeEach(() => {
  vi.useFakeTimers();
  kept.clear();
  resetUpdateFlow();
  window.storage = {};
  sim = fakeTransport({
    version_notice: () => JSON.stringify({ data: { Content: '<p>新功能<script>alert(1)</script><img src=x onerror="alert(2)"></p>' } }),
    start_updater: () => null,
    'plugin:event|emit': () => null,
    get_cur_time: () => ({ timestamp: 1717000000000 }),
  });
  setTransport(sim);
  stop = startUpdateFlow();
});
afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe('when the dialog and the hint show', () => {
  it.each([
    ['no update, then an optional one: no dialog, the hint', [[false, false], [true, false]], false, true],
    ['an optional update first: the dialog and the hint', [[true, false]], true, true],
    ['a forced update: the dialog, no hint', [[true, true]], true, false],
    ['no update, then a forced one: the dialog', [[false, false], [true, true]], true, false],
  ] as const)('%s', async (_name, events, dialog, hint) => {
    for (const [u, f] of events) check(u, f);
    await settle();
    expect(updateDialog.show).toBe(dialog);
    expect(hintShown()).toBe(hint);
  });
});

describe('the notice', () => {
  it('arrives sanitised and makes the card wide; the dialog is drawn once it is there', async () => {
    check(true, false);
    expect(dialogDrawn()).toBe(false);
    await settle();
    expect(dialogDrawn()).toBe(true);
    expect(updateDialog.notice).toContain('新功能');
    expect(updateDialog.notice).not.toMatch(/script|onerror|alert/);
  });

  it.each([
    ['an empty Content', () => ({ data: { Content: '' } }), 0],
    ['a reply that is no record', () => 'busy', 10_000],
    ['a failed call', () => Promise.reject('Command version_notice not found'), 10_000],
  ])('%s: narrow card, drawn once the notice is in or its wait ended', async (_name, reply, wait) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    sim.on('version_notice', reply as never);
    check(true, true);
    await settle();
    expect(dialogDrawn()).toBe(wait === 0);
    await vi.advanceTimersByTimeAsync(wait);
    expect(dialogDrawn()).toBe(true);
    expect(updateDialog.notice).toBe('');
  });
});

describe('the buttons', () => {
  it('update: warns about the network when the page sees none, hides, starts the updater and emits exit_event', async () => {
    const errors: string[] = [];
    vi.spyOn(ui.message, 'error').mockImplementation(((m: string) => void errors.push(m)) as never);
    window.storage.networkwarnShow = ref(true);
    check(true, true);
    await settle();
    updateNow();
    await settle();
    expect(errors).toEqual(['请检查网络']);
    expect(updateDialog.show).toBe(false);
    expect(sim.calls.map((c) => c.command).filter((c) => c !== 'version_notice')).toEqual(['start_updater', 'plugin:event|emit']);
    expect(sim.callsOf('plugin:event|emit')).toEqual([{ event: 'exit_event' }]);
  });

  it('closing an optional update stores the service time; a failing time call stores nothing; a forced one cannot be closed', async () => {
    check(true, false);
    await settle();
    declineUpdate();
    await settle();
    expect(updateDialog.show).toBe(false);
    expect(kept.get(DECLINED_KEY)).toBe(1717000000000);

    kept.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    sim.on('get_cur_time', () => Promise.reject('offline'));
    pageBus.emit('updateUserCancelTime');
    await settle();
    expect(kept.has(DECLINED_KEY)).toBe(false);

    check(true, true);
    await settle();
    declineUpdate();
    expect(updateDialog.show).toBe(true);
  });
});
