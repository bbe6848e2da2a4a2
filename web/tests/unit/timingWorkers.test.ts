// The timing workers' row timing, run under Node with a fake clock: rows come back delay − 0.1 ms
// apart, stops and replacements end a run, and the refusals of each worker.
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript served as it is to the workers
import { createTimingTable } from '../../public/worker/timing.js';

type Msg = { id: unknown; row: unknown; status: string; actualDelay?: number };

// A clock whose timers the test runs in order of their due time.
function fakeClock() {
  let t = 0;
  let seq = 0;
  const timers = new Map<number, { at: number; f: () => void }>();
  return {
    now: () => t,
    setTimer: (f: () => void, ms: number) => {
      timers.set(++seq, { at: t + ms, f });
      return seq;
    },
    clearTimer: (id: number) => void timers.delete(id),
    runAll() {
      for (;;) {
        const next = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!next) return;
        timers.delete(next[0]);
        t = next[1].at;
        next[1].f();
      }
    },
    runUntil(at: number) {
      for (;;) {
        const next = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!next || next[1].at > at) break;
        timers.delete(next[0]);
        t = next[1].at;
        next[1].f();
      }
      t = at;
    },
  };
}

function table(kind: string) {
  const clock = fakeClock();
  const posted: Msg[] = [];
  const logged: unknown[][] = [];
  const t = createTimingTable(kind, { post: (m: Msg) => posted.push(m), log: (...a: unknown[]) => logged.push(a), ...clock });
  return { t, clock, posted, logged };
}

const rows = [{ delay: 100 }, { delay: 50 }, { delay: 0 }];

describe('timing workers', () => {
  it.each(['actionTime', 'autoTouch'])('%s hands rows back delay − 0.1 ms apart, then success', (kind) => {
    const { t, clock, posted } = table(kind);
    t.handle({ id: 7, type: 'start', onlySerial: 'S', data: rows });
    clock.runAll();
    expect(posted.map((m) => m.status)).toEqual(['running', 'running', 'running', 'success']);
    const delays = posted.slice(0, 3).map((m) => m.actualDelay!);
    [100, 49.9, 0].forEach((d, i) => expect(delays[i]).toBeCloseTo(d, 6));
    expect(posted.slice(0, 3).map((m) => m.row)).toEqual(rows);
    expect(posted[3]).toEqual({ id: 7, status: 'success', row: undefined });
    expect(t.size()).toBe(0);
  });

  it('actionTime: a stop drops the pending row and posts nothing more', () => {
    const { t, clock, posted, logged } = table('actionTime');
    t.handle({ id: 1, type: 'start', onlySerial: 'S', data: rows });
    t.handle({ id: 2, type: 'start', onlySerial: 'T', data: rows });
    clock.runUntil(120);
    t.handle({ id: 1, type: 'stop', onlySerial: 'S' });
    clock.runAll();
    expect(posted.filter((m) => m.id === 1).map((m) => m.status)).toEqual(['running']);
    expect(posted.filter((m) => m.id === 2).map((m) => m.status)).toEqual(['running', 'running', 'running', 'success']);
    expect(logged).toEqual([['stop', 'S']]);
  });

  it('autoTouch: a new start or a stop cancels the run; a stop for another id does not', () => {
    const { t, clock, posted } = table('autoTouch');
    t.handle({ id: 1, type: 'start', onlySerial: 'S', data: rows });
    t.handle({ id: 2, type: 'start', onlySerial: 'S', data: rows });
    t.handle({ type: 'stop', onlySerial: 'S', id: 1 });
    clock.runUntil(100);
    t.handle({ type: 'stop', onlySerial: 'S' });
    clock.runAll();
    expect(posted).toEqual([
      { id: 1, status: 'cancelled', row: undefined },
      { id: 2, row: rows[0], status: 'running', actualDelay: 100 },
      { id: 2, status: 'cancelled', row: undefined },
    ]);
  });

  it('setTimeoutTask times by id without actualDelay', () => {
    const { t, clock, posted } = table('setTimeoutTask');
    t.handle({ id: 'a', data: [{ delay: 5 }] });
    clock.runAll();
    expect(posted).toEqual([
      { id: 'a', row: { delay: 5 }, status: 'running' },
      { id: 'a', status: 'success', row: undefined },
    ]);
  });

  it.each([
    ['actionTime', { type: 'start', id: 1, data: [] }, 'onlySerial is required'],
    ['actionTime', { onlySerial: 'S', id: 1, data: [] }, 'type is required'],
    ['autoTouch', { onlySerial: 'S', type: 'start', data: [] }, 'id is required'],
    ['setTimeoutTask', { data: [] }, 'id is required'],
    ['setTimeoutTask', { id: 1, data: 'x' }, 'data 需要数组类型'],
  ])('%s refuses %j with "%s"', (kind, message, text) => {
    expect(() => table(kind).t.handle(message)).toThrow(text);
  });

  it('a start whose data is no list is logged and posts nothing', () => {
    const { t, clock, posted, logged } = table('autoTouch');
    t.handle({ id: 1, type: 'start', onlySerial: 'S', data: { delay: 1 } });
    clock.runAll();
    expect(posted).toEqual([]);
    expect(logged).toEqual([['data is not array']]);
  });
});
