import { beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import {
  listenFanOut,
  listenOnScreen,
  networkwarnShow2,
  resetFanOut,
  startBackendEvents,
  updateState,
} from '@/page/backendEvents';
import { ui } from '@/page/ui';
import { temps } from '@/stores/devices';
import { pageBus } from '@/utils/emitter';

describe('page-wide backend events', () => {
  let fake: FakeTransport;
  let state: { deviceTotal: number };
  const mocks = () => ({ signOut: vi.fn<() => void>(), clientNotice: vi.fn<() => void>(), afterCheckUpdate: vi.fn<(isUpdate: boolean) => void>() });
  let targets: ReturnType<typeof mocks>;
  let stop: () => void;
  let loading: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    fake = fakeTransport();
    setTransport(fake);
    state = { deviceTotal: 3 };
    targets = mocks();
    loading = vi.fn();
    vi.spyOn(ui.message, 'loading').mockImplementation(loading as never);
    stop = startBackendEvents({ state, ...targets });
    return () => stop();
  });

  // client_message arrives as the record itself.
  it.each([
    [{ code: 0, str_content: '', num_content: 7 }, 7, []],
    [{ code: 0, str_content: '', num_content: 7.9 }, 7, []],
    [{ code: 1, str_content: '', num_content: 0 }, 3, []],
    [{ code: 1, str_content: '正在连接', num_content: 0 }, 3, ['正在连接']],
    [{ code: 5, str_content: 'x', num_content: 9 }, 3, []],
    ['not a record', 3, []],
  ])('client_message %j: deviceTotal %i, loading messages %j', (payload, total, messages) => {
    fake.emit('client_message', payload);
    expect(state.deviceTotal).toBe(total);
    expect(loading.mock.calls.map((c) => c[0])).toEqual(messages);
  });

  it.each([
    ['disconnected', true],
    ['connected', false],
    ['disconnected', true],
    ['anything', false],
  ])('network_status %s sets the warning to %s', (text, warn) => {
    fake.emit('network_status', text);
    expect(networkwarnShow2.value).toBe(warn);
  });

  it('signs out on client_token "invalid" and change_password only', () => {
    fake.emit('client_token', 'valid');
    fake.emit('client_token', '');
    expect(targets.signOut).not.toHaveBeenCalled();
    fake.emit('client_token', 'invalid');
    fake.emit('change_password', '');
    expect(targets.signOut).toHaveBeenCalledTimes(2);
  });

  it('remove_device_serial clears the install-driver flag of a record only', () => {
    temps['S1'] = { hidInstallDriver: true };
    fake.emit('remove_device_serial', 'not json {');
    fake.emit('remove_device_serial', '{"ip":"","serial":"S2"}');
    expect(temps['S1'].hidInstallDriver).toBe(true);
    fake.emit('remove_device_serial', '{"ip":"","serial":"S1"}');
    expect(temps['S1'].hidInstallDriver).toBe(false);
  });

  it('check_update keeps the state, tells the bus, and reloads notices; a text changes nothing', () => {
    const bus = vi.fn();
    const off = pageBus.on('check_update', bus);
    updateState.value = null;
    fake.emit('check_update', 'garbled');
    expect(updateState.value).toBeNull();
    fake.emit('check_update', { is_update: true, is_forced_update: true });
    fake.emit('check_update', { is_update: false, is_forced_update: false });
    expect(updateState.value).toEqual({ is_update: false, is_forced_update: false });
    expect(bus).toHaveBeenCalledTimes(2);
    expect(targets.afterCheckUpdate.mock.calls).toEqual([[true], [false]]);
    off();
  });

  it('client_notice is passed on without reading its payload; log lines go to the console', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    fake.emit('client_notice', 'anything at all');
    fake.emit('log', 'receive_event param: x');
    expect(targets.clientNotice).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith('receive_event param: x');
  });

  it('real_time_preview turns a doubly encoded record into the record', () => {
    const preview = vi.fn();
    const off = pageBus.on('previewTheme', preview);
    fake.emit('real_time_preview', JSON.stringify(JSON.stringify({ mainColor: '#123456' })));
    fake.emit('real_time_preview', JSON.stringify({ mainColor: '#654321' }));
    expect(preview.mock.calls).toEqual([[{ mainColor: '#123456' }], [{ mainColor: '#654321' }]]);
    off();
  });

  it('an event before the listeners exist is lost', () => {
    stop();
    fake.emit('client_message', { code: 0, str_content: '', num_content: 9 });
    stop = startBackendEvents({ state, ...targets });
    expect(state.deviceTotal).toBe(3);
  });
});

describe('screen listeners', () => {
  let fake: FakeTransport;
  beforeEach(() => {
    fake = fakeTransport();
    setTransport(fake);
    resetFanOut();
  });

  it('a screen-scoped listener goes with its screen', () => {
    const seen: unknown[] = [];
    const screen = effectScope();
    screen.run(() => listenOnScreen('action_stop', (p) => seen.push(p)));
    fake.emit('action_stop', '{"serial":"A"}');
    screen.stop();
    fake.emit('action_stop', '{"serial":"B"}');
    expect(seen).toEqual([{ serial: 'A' }]);
  });

  it('fan-out: one subscription, handlers in order, a closed screen leaves the others working', () => {
    const listen = vi.spyOn(fake, 'listen');
    const seen: string[] = [];
    const first = effectScope();
    first.run(() => listenFanOut('ticket_reply', () => seen.push('first')));
    listenFanOut('ticket_reply', () => {
      throw new Error('broken handler');
    });
    listenFanOut('ticket_reply', (p) => seen.push(`second ${(p as { ticket_id: number }).ticket_id}`));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.emit('ticket_reply', '{"ticket_id":7}');
    first.stop();
    fake.emit('ticket_reply', '{"ticket_id":8}');
    expect(seen).toEqual(['first', 'second 7', 'second 8']);
    expect(listen).toHaveBeenCalledTimes(1);
  });
});
