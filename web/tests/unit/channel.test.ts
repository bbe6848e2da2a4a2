// The client-center channel: announcements in, KeyEvents out, and the socket's reconnection
// policy, with a scripted WebSocket in place of the server and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { deviceBus } from '@/utils/emitter';
import { announcementListeners } from '@/wire/announcements';
import {
  bindChannel,
  clientCenterSocket,
  connect,
  lastRecords,
  locaBase64ImgData,
  onFrame,
  resetChannel,
  sendControlEvent,
  sendControlEventToList,
  sendKeyEvent,
  socketReconnect,
} from '@/wire/channel';
import { ScriptedSocket } from './fixtures/scriptedSocket';

const last = () => ScriptedSocket.all[ScriptedSocket.all.length - 1]!;
const sentEverywhere = () => ScriptedSocket.all.flatMap((s) => s.sent.map((t) => JSON.parse(t)));

const url40 = 'http://127.0.0.1:40001/screenshot?rand=1'; // 40 characters
const frame = (serial: string, url = url40, extra: Record<string, unknown> = {}) =>
  `${JSON.stringify({ width: 590, height: 1280, serial, serial_num: serial, model: 'iPhone', loading: 0, ...extra })}&&${url}`;

let native: FakeTransport;
let received: Record<string, unknown>[];
let current: string | undefined;
let cloud: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  ScriptedSocket.all = [];
  ScriptedSocket.up = true;
  vi.stubGlobal('WebSocket', ScriptedSocket);
  native = fakeTransport({ get_ws_port: () => 40510 });
  setTransport(native);
  received = [];
  announcementListeners.splice(0, announcementListeners.length, (r) => received.push(r));
  current = undefined;
  cloud = false;
  bindChannel({ currentSerial: () => current, smailFps: () => 10, isCloudClient: () => cloud });
  localStorage.clear();
});

afterEach(() => {
  resetChannel();
  announcementListeners.splice(0);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('announcements', () => {
  it('takes a URL of 40 characters, not of 39, and hands every record on', () => {
    const seen: string[] = [];
    deviceBus.on('locaBase64ImgData_A', (url: string) => seen.push(url));
    onFrame(frame('A', url40.slice(0, 39)));
    expect(locaBase64ImgData.has('A')).toBe(false);
    onFrame(frame('A'));
    expect(locaBase64ImgData.get('A')).toBe(url40);
    expect(seen).toEqual([url40]);
    expect(received.map((r) => r.serial)).toEqual(['A', 'A']);
    deviceBus.off('locaBase64ImgData_A');
  });

  it('handles a repeated frame once, and again after a different one', () => {
    onFrame(frame('A'));
    onFrame(frame('A'));
    onFrame(frame('B'));
    onFrame(frame('A'));
    expect(received.map((r) => r.serial)).toEqual(['A', 'B', 'A']);
  });

  it.each([['not json&&x'], ['[1,2]&&' + url40], ['"text"'], ['']])('ignores %j', (text) => {
    onFrame(text);
    expect(received).toEqual([]);
    expect(locaBase64ImgData.size).toBe(0);
  });

  it('keeps the next frame flowing after a listener throws; the gone announcement carries no URL', () => {
    announcementListeners.unshift(() => {
      throw new Error('boom');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    onFrame(frame('A'));
    onFrame(`${JSON.stringify({ width: 0, height: 0, serial: 'A', serial_num: 'A', model: '', loading: 0 })}&&`);
    expect(received.map((r) => r.width)).toEqual([590, 0]);
    expect(locaBase64ImgData.get('A')).toBe(url40);
  });
});

describe('KeyEvents', () => {
  it.each([
    ['limits size_scale and bit_rate', { size_scale: -3, bit_rate: 9 }, { size_scale: 0, bit_rate: 3, fps_model: 10 }],
    ['fills absent fields', {}, { code: 0, size_scale: 0, bit_rate: 0, screen_model: 0, fps_model: 10, delay: 0, screen_off: 2, event: [] }],
    ['keeps a caller frame rate for another phone', { fps_model: 1 }, { fps_model: 1 }],
    ['gives the big-screen phone 30 fps', { serial: 'CUR', fps_model: 1 }, { fps_model: 30 }],
    ['makes a fractional delay whole', { delay: 3 * 0.3 * 1000 }, { delay: 900 }],
    ['keeps extra fields', { extra: 'x' }, { extra: 'x' }],
  ])('%s', (_name, given, expected) => {
    current = 'CUR';
    const out = sendKeyEvent({ serial: 'P1', ...given } as any, false);
    expect(out).toMatchObject(expected);
    expect(lastRecords.get(out.serial!)).toBe(out);
    for (const v of Object.values(out)) if (typeof v === 'number') expect(Number.isInteger(v)).toBe(true);
  });

  it('neither keeps nor sends a record without serial', async () => {
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    const out = sendKeyEvent({ fps_model: 5 });
    expect(out).toEqual({ fps_model: 5, event: [] });
    expect(lastRecords.size).toBe(0);
    expect(last().sent).toEqual([]);
  });

  it('sends control messages per phone in order, with the byte list and delay', async () => {
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    sendControlEvent('A', Uint8Array.from([4, 0]), { delay: 2000 });
    sendControlEventToList('B,C', [4, 1]);
    const held = sendControlEvent('D', [4, 0], {}, { immediate: false });
    expect(sentEverywhere().map((r) => [r.serial, r.event, r.delay, r.code])).toEqual([
      ['A', [4, 0], 2000, 0],
      ['B', [4, 1], 0, 0],
      ['C', [4, 1], 0, 0],
    ]);
    expect(lastRecords.get('D')).toBe(held);
  });

  it('warns "send data" for the logged serial', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem('localLogSerial', 'A');
    sendControlEvent('A', [4, 0], {}, { immediate: false });
    sendControlEvent('B', [4, 0], {}, { immediate: false });
    expect(warn.mock.calls.map((c) => [c[0], (c[1] as { serial: string }).serial])).toEqual([['send data', 'A']]);
  });
});

describe('the socket', () => {
  it('asks for the port again every 3 s until it is a number', async () => {
    let answers = ['', null, 40511];
    native.on('get_ws_port', () => answers.shift());
    const done = connect();
    await vi.advanceTimersByTimeAsync(6000);
    await done;
    expect(native.callsOf('get_ws_port')).toHaveLength(3);
    expect(last().url).toBe('ws://127.0.0.1:40511');
    answers = [];
  });

  it('reconnects after an outage within 20 attempts and sends what was queued, in order', async () => {
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    ScriptedSocket.up = false;
    last().serverClose();
    sendControlEvent('A', [4, 0]);
    sendControlEvent('B', [4, 1]);
    await vi.advanceTimersByTimeAsync(15000);
    expect(clientCenterSocket()!.readyState).toBe('CLOSED');
    ScriptedSocket.up = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(clientCenterSocket()!.readyState).toBe('OPEN');
    expect(last().sent.map((t) => JSON.parse(t).serial)).toEqual(['A', 'B']);
  });

  it('stays closed after 20 failed attempts until socketReconnect', async () => {
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    ScriptedSocket.up = false;
    last().serverClose();
    await vi.advanceTimersByTimeAsync(30000);
    expect(ScriptedSocket.all).toHaveLength(21);
    ScriptedSocket.up = true;
    await vi.advanceTimersByTimeAsync(30000);
    expect(ScriptedSocket.all).toHaveLength(21);
    sendControlEvent('A', [4, 0]);
    await socketReconnect();
    await vi.advanceTimersByTimeAsync(0);
    expect(clientCenterSocket()!.readyState).toBe('OPEN');
    expect(ScriptedSocket.all).toHaveLength(22);
  });

  it('the count of attempts starts again after every open', async () => {
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    for (let round = 0; round < 3; round++) {
      ScriptedSocket.up = false;
      last().serverClose();
      await vi.advanceTimersByTimeAsync(15000);
      ScriptedSocket.up = true;
      await vi.advanceTimersByTimeAsync(1000);
      expect(clientCenterSocket()!.readyState).toBe('OPEN');
    }
  });

  it('an error closes it for good only for the cloud client brand; binary frames are ignored', async () => {
    cloud = true;
    await connect();
    await vi.advanceTimersByTimeAsync(0);
    last().message(new ArrayBuffer(4));
    expect(received).toEqual([]);
    last().message(frame('A'));
    expect(received).toHaveLength(1);
    (last() as any).fire('error');
    await vi.advanceTimersByTimeAsync(5000);
    expect(ScriptedSocket.all).toHaveLength(1);
    expect(clientCenterSocket()!.readyState).toBe('CLOSED');
  });
});
