// Stream parameters as the channel sends them: the big screen's values, the wall's, pauses of
// cells out of view through the 400 ms queue, and the page hidden or shown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bindChannel, lastRecords, resetChannel } from '@/wire/channel';
import {
  bigScreenLeft,
  bigScreenOpened,
  bindStream,
  cellDrawn,
  cellRemoved,
  documentVisibility,
  resetStream,
  type StreamPhone,
} from '@/wire/stream';

let sent: Record<string, unknown>[];
let current: StreamPhone | null;
const A: StreamPhone = { serial: 'A', onlySerial: 'A', status: 'online' };
const B: StreamPhone = { serial: 'B-2', onlySerial: 'B-2', status: 'online' };

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  current = null;
  bindChannel({ currentSerial: () => current?.serial, smailFps: () => 10, isCloudClient: () => false });
  bindStream({
    settings: () => ({ screenSize: 9, monitorSize: 10, monitorQuality: 2, smailFps: 10 }),
    current: () => current,
    connected: () => [A, B],
    controllable: () => true,
    localView: () => true,
  });
  // Records leave through sendKeyEvent; the test keeps each one it completes.
  const socket = { send: (t: string) => sent.push(JSON.parse(t)) };
  (globalThis as any).__sent = socket;
});

afterEach(() => {
  resetStream();
  resetChannel();
  vi.useRealTimers();
});

// No socket in these tests: what was sent is what was remembered last, in call order.
vi.mock('@/wire/channel', async (original) => {
  const real = (await original()) as typeof import('@/wire/channel');
  return {
    ...real,
    sendKeyEvent: (record: any, immediate = true) => {
      const out = real.sendKeyEvent(record, false);
      if (immediate) (globalThis as any).__sent.send(JSON.stringify(out));
      return out;
    },
  };
});

const pick = (r: Record<string, unknown>) => [r.serial, r.size_scale, r.bit_rate, r.fps_model, r.screen_model];

describe('stream parameters', () => {
  it('opening sends the big values once; closing sends the wall values 400 ms later', async () => {
    current = A;
    bigScreenOpened(A);
    bigScreenOpened(A);
    expect(sent.map(pick)).toEqual([['A', 19, 3, 30, 1]]);
    current = null;
    bigScreenLeft(A);
    await vi.advanceTimersByTimeAsync(399);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map(pick)[1]).toEqual(['A', 10, 2, 10, 2]);
  });

  it('pauses a cell out of view after 400 ms, only when its last cell is gone; a resume within 400 ms wins', async () => {
    cellDrawn('all', A);
    cellDrawn('tag1', A);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent.map(pick)).toEqual([['A', 10, 2, 10, 0]]);
    cellRemoved('all', A);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent).toHaveLength(1);
    cellRemoved('tag1', A);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent.map(pick)[1]).toEqual(['A', 10, 2, 1, 0]);
    cellDrawn('all', A);
    cellRemoved('all', A);
    cellDrawn('all', A);
    await vi.advanceTimersByTimeAsync(400);
    expect(sent.map(pick).slice(2)).toEqual([['A', 10, 2, 10, 0]]);
  });

  it('hidden page: 1 fps for drawn phones (the big one stays at 30), then the normal values', () => {
    cellDrawn('all', A);
    cellDrawn('all', B);
    vi.clearAllTimers();
    current = A;
    documentVisibility(true);
    documentVisibility(false);
    expect(sent.map(pick)).toEqual([
      ['A', 19, 3, 30, 0],
      ['B-2', 10, 2, 1, 0],
      ['A', 19, 3, 30, 0],
      ['B-2', 10, 2, 10, 0],
    ]);
    expect(lastRecords.get('B-2')?.fps_model).toBe(10);
  });
});
