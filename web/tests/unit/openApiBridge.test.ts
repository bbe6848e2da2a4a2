// The page's Open API bridge: its socket (handshake, reconnection, queue), the relay over the
// frames the program really sends (tests/open_api/data/page_frames.json), refused paths and
// errors, and the bytes the input functions put on the wire.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HANDSHAKE, OpenApiBridge, handleBridgeMessage } from '@/automation/bridge';
import {
  bindOpenApi,
  controlInputs,
  controlTouches,
  controlWheels,
  mockSwipe,
  openApiContext,
  pushEvent,
  swipePoints,
  type OpenApiContext,
  type SwipeDirection,
} from '@/automation/openApi';
import { readScroll, readTouch } from '@/wire/control';
import { ScriptedSocket } from './fixtures/scriptedSocket';
import { startOpenApiBridge } from '@/automation/startBridge';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { pageBus } from '@/utils/emitter';

const quiet = { debug: () => {}, warn: () => {} };

describe('bridge socket', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    ScriptedSocket.all = [];
    ScriptedSocket.up = true;
    vi.stubGlobal('WebSocket', ScriptedSocket);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('is created closed, greets on every open before what was queued, in order', async () => {
    const bridge = new OpenApiBridge({}, 40999, quiet);
    await vi.advanceTimersByTimeAsync(5000);
    expect(ScriptedSocket.all).toHaveLength(0);
    expect(bridge.state).toBe('CLOSED');
    bridge.send('a');
    bridge.open();
    bridge.send('b');
    await vi.advanceTimersByTimeAsync(0);
    expect(ScriptedSocket.all[0]!.url).toBe('ws://127.0.0.1:40999');
    expect(ScriptedSocket.all[0]!.sent).toEqual([HANDSHAKE, 'a', 'b']);
    // The server goes away and comes back: the handshake again, first.
    ScriptedSocket.all[0]!.serverClose();
    bridge.send('c');
    await vi.advanceTimersByTimeAsync(1001);
    expect(ScriptedSocket.all[1]!.sent).toEqual([HANDSHAKE, 'c']);
    bridge.close();
  });

  it('tries 10 times 1 s apart, stays closed, and a later open starts a fresh series', async () => {
    ScriptedSocket.up = false;
    const bridge = new OpenApiBridge({}, 40999, quiet);
    bridge.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(ScriptedSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(ScriptedSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ScriptedSocket.all).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ScriptedSocket.all).toHaveLength(11);
    expect(bridge.state).toBe('CLOSED');
    bridge.open();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ScriptedSocket.all).toHaveLength(22);
  });

  it('a close the page asks for ends reconnection; an open socket is not opened twice', async () => {
    const bridge = new OpenApiBridge({}, 40999, quiet);
    bridge.open();
    await vi.advanceTimersByTimeAsync(0);
    bridge.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(ScriptedSocket.all).toHaveLength(1);
    bridge.close();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ScriptedSocket.all).toHaveLength(1);
    expect(bridge.state).toBe('CLOSED');
  });

  it("dials the port the program names, the usual one when its answer is not a port, nothing when closed meanwhile", async () => {
    const answers: Array<() => Promise<unknown>> = [
      () => Promise.resolve(41234),
      () => Promise.reject(new Error('command get_open_api_port is not available yet')),
      () => Promise.resolve('41234'),
      () => Promise.resolve(0),
    ];
    let asked = 0;
    const bridge = new OpenApiBridge({}, () => answers[asked++]!(), quiet);
    const urls: string[] = [];
    for (let i = 0; i < answers.length; i++) {
      bridge.open();
      await vi.advanceTimersByTimeAsync(0);
      urls.push(ScriptedSocket.all.at(-1)!.url);
      bridge.close();
    }
    expect(urls).toEqual(['ws://127.0.0.1:41234', ...Array(3).fill('ws://127.0.0.1:33333')]);

    let release: (port: number) => void = () => {};
    const slow = new OpenApiBridge({}, () => new Promise((resolve) => (release = resolve)), quiet);
    slow.open();
    slow.close();
    release(41234);
    await vi.advanceTimersByTimeAsync(5000);
    expect(ScriptedSocket.all).toHaveLength(answers.length);
    expect(slow.state).toBe('CLOSED');
  });

  it('opens 1 s after start and after a sign-in once the token holds; a token no longer valid signs out and opens nothing', async () => {
    let valid = true;
    const fake = fakeTransport({ check_client_token: () => valid, get_open_api_port: () => 41234 });
    setTransport(fake);
    const signOut = vi.fn();
    startOpenApiBridge({ isLogin: () => true, signOut });
    try {
      await vi.advanceTimersByTimeAsync(1500);
      expect(ScriptedSocket.all.map((s) => s.url)).toEqual(['ws://127.0.0.1:41234']);
      pageBus.emit('openapi-close');
      pageBus.emit('loginSuccess', { email: 'a@b.cn' });
      await vi.advanceTimersByTimeAsync(999);
      expect(ScriptedSocket.all).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(ScriptedSocket.all).toHaveLength(2);
      pageBus.emit('openapi-close');
      valid = false;
      pageBus.emit('loginSuccess');
      await vi.advanceTimersByTimeAsync(5000);
      expect(signOut).toHaveBeenCalledTimes(1);
      expect(ScriptedSocket.all).toHaveLength(2);
      expect(fake.callsOf('check_client_token')).toHaveLength(3);
    } finally {
      pageBus.emit('openapi-close');
      for (const name of ['openapi-open', 'openapi-close', 'loginSuccess']) pageBus.off(name);
      setTransport(null);
    }
  });

  it('answers a relayed record on the socket and drops the handshake reply', async () => {
    const root = { storage: { devicesStore: { deviceList: [{ serial: 'P1' }] } } };
    const bridge = new OpenApiBridge(root, 40999, quiet);
    bridge.open();
    await vi.advanceTimersByTimeAsync(0);
    const socket = ScriptedSocket.all[0]!;
    socket.message('{"code":10000,"message":"通道已开启","data":null}');
    socket.message(
      JSON.stringify({ from: '1', request: { data: { key: 'storage.devicesStore.deviceList', type: 'get' } }, response: { code: 10000, message: 'SUCCESS', data: null } }),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(socket.sent.slice(1).map((t) => JSON.parse(t))).toEqual([
      { from: '1', request: { data: { key: 'storage.devicesStore.deviceList', type: 'get' } }, response: { code: 10000, message: 'SUCCESS', data: [{ serial: 'P1' }] } },
    ]);
    bridge.close();
  });
});

interface Frame {
  frame: string;
}
interface Row {
  name: string;
  page?: Frame[];
}
const golden = JSON.parse(readFileSync(path.resolve('../tests/open_api/data/page_frames.json'), 'utf8')) as { rows: Row[] };

// A page whose every relayed function records its arguments.
function recordingPage() {
  const calls: { key: string; args: unknown[] }[] = [];
  const fn = (key: string) => (...args: unknown[]) => {
    calls.push({ key, args });
    return key === 'actionTask.list' ? [] : undefined;
  };
  const group = (prefix: string, names: string[]) => Object.fromEntries(names.map((n) => [n, fn(`${prefix}.${n}`)]));
  const root = {
    storage: {
      devicesStore: { deviceList: [{ serial: 'P1' }, { serial: 'P2' }], ...group('storage.devicesStore', ['changeDeviceInfoAndSave']) },
      tagsStore: { allTags: ['A', 'B'], ...group('storage.tagsStore', ['addTag', 'removeTag', 'renameTag', 'addDevice', 'removeDevice']) },
      storage: { secret: 'x' },
    },
    actionTask: group('actionTask', ['list', 'create', 'remove']),
    autojsTask: group('autojsTask', ['list', 'create', 'remove']),
    globalClipboard: group('globalClipboard', ['get']),
    openApi: group('openApi', ['controlTouches', 'controlWheels', 'controlInputs', 'pushEvent', 'mockSwipeUp', 'mockSwipeDown', 'mockSwipeLeft', 'mockSwipeRight']),
  };
  return { root, calls };
}

describe('relay over the program’s page frames', () => {
  const rows = golden.rows.filter((r) => (r.page ?? []).length > 0);

  it('covers the relayed actions', () => {
    expect(rows.length).toBeGreaterThan(20);
  });

  it.each(rows.map((r) => [r.name, r] as const))('%s', async (_name, row) => {
    const { root, calls } = recordingPage();
    for (const { frame } of row.page!) {
      const sent: string[] = [];
      const parsed = JSON.parse(frame) as Record<string, any>;
      await handleBridgeMessage(frame, root, (t) => sent.push(t), quiet);
      if (parsed.request?.data == null) {
        // The selection notice and a request without data: no relay record, never answered.
        expect(sent).toEqual([]);
        continue;
      }
      expect(sent).toHaveLength(1);
      const answer = JSON.parse(sent[0]!) as Record<string, any>;
      const data = parsed.request.data as Record<string, unknown> | null;
      const key = data?.key as string | undefined;
      // Everything but the response goes back exactly as received.
      const { response: _r, ...rest } = answer;
      const { response: given, ...expected } = parsed;
      expect(rest).toEqual(expected);
      expect(answer.response.code).toBe(given.code);
      if (key === undefined) {
        expect(answer.response).toEqual(given);
        continue;
      }
      const { value } = { value: key.split('.').reduce<any>((o, s) => o?.[s], root) };
      if (typeof value === 'function') {
        const params = typeof data!.params === 'string' ? JSON.parse(data!.params) : (data!.params ?? []);
        expect(calls.at(-1)).toEqual({ key, args: params });
      } else {
        expect(answer.response.data).toEqual(value);
      }
    }
  });
});

describe('relay rules', () => {
  const record = (data: unknown, response: unknown = { code: 10000, message: 'SUCCESS', data: 'kept' }) =>
    JSON.stringify({ from: '1', to: '0', request: { action: 'x', devices: '', data }, response });
  const answer = async (text: string, root: unknown = recordingPage().root) => {
    const sent: string[] = [];
    await handleBridgeMessage(text, root, (t) => sent.push(t), quiet);
    return sent.map((t) => JSON.parse(t) as Record<string, any>);
  };

  it.each([
    ['storage.storage.secret'],
    ['storage.devicesStore'],
    ['constructor.constructor'],
    ['openApi'],
    ['storage.devicesStore.changeDeviceInfo'],
    ['__proto__.toString'],
  ])('refuses %s without reading or calling it', async (key) => {
    const { root, calls } = recordingPage();
    const [a] = await answer(record({ key, params: '[]' }), root);
    expect(a!.response).toEqual({ code: 500, message: `key not allowed: ${key}`, data: 'kept' });
    expect(calls).toEqual([]);
  });

  it.each([
    ['not JSON', 'hello', 0],
    ['the handshake reply', '{"code":10000,"message":"通道已开启","data":null}', 0],
    ['a request without data', record(null), 0],
    ['code 10000 with data: a relay record', JSON.stringify({ code: 10000, data: 1, request: { data: {} } }), 1],
  ])('%s', async (_n, text, count) => {
    expect(await answer(text)).toHaveLength(count);
  });

  it.each([
    ['params absent', undefined, []],
    ['params "[]"', '[]', []],
    ['params as a JSON array value', [{ a: 1 }], [{ a: 1 }]],
    ['params a text that is not JSON: its characters', 'ab', ['a', 'b']],
  ])('calls with %s', async (_n, params, args) => {
    const { root, calls } = recordingPage();
    const [a] = await answer(record(params === undefined ? { key: 'actionTask.create' } : { key: 'actionTask.create', params }), root);
    expect(calls).toEqual([{ key: 'actionTask.create', args }]);
    expect(a!.response.code).toBe(10000);
    expect('data' in a!.response).toBe(false); // an undefined result is left out
  });

  it('answers code 500 with the message for params that are no list and for throwing or rejecting calls', async () => {
    const root = {
      actionTask: {
        create: () => {
          throw new Error('开始时间不能早于当前时间');
        },
        remove: async () => Promise.reject(new Error('gone')),
        list: () => 1,
      },
    };
    expect((await answer(record({ key: 'actionTask.list', params: '5' }), root))[0]!.response).toEqual({
      code: 500,
      message: 'params 5 is not an argument list',
      data: 'kept',
    });
    expect((await answer(record({ key: 'actionTask.create', params: '[]' }), root))[0]!.response.message).toBe('开始时间不能早于当前时间');
    expect((await answer(record({ key: 'actionTask.remove', params: '[]' }), root))[0]!.response).toEqual({ code: 500, message: 'gone', data: 'kept' });
  });

  it('does not hold a later message back behind a slow call', async () => {
    let release!: () => void;
    const root = {
      globalClipboard: { get: () => new Promise<string>((r) => (release = () => r('slow'))) },
      actionTask: { list: () => 'fast' },
    };
    const sent: string[] = [];
    const slow = handleBridgeMessage(record({ key: 'globalClipboard.get', params: '[]' }), root, (t) => sent.push(t), quiet);
    await handleBridgeMessage(record({ key: 'actionTask.list' }), root, (t) => sent.push(t), quiet);
    release();
    await slow;
    expect(sent.map((t) => JSON.parse(t).response.data)).toEqual(['fast', 'slow']);
  });
});

describe('input functions', () => {
  let sent: { serial: string; bytes: number[]; extra: unknown }[];
  const saved = { ...openApiContext };
  const phones: Record<string, { width: number; height: number }> = { A: { width: 1170, height: 2532 }, B: { width: 390, height: 844 } };
  beforeEach(() => {
    sent = [];
    bindOpenApi({
      viewPhone: (s) => phones[s],
      devicePhone: (s) => phones[s],
      send: (serial, bytes, extra) => sent.push({ serial, bytes: Array.from(bytes), extra }),
    });
  });
  afterEach(() => bindOpenApi(saved));

  it('writes touches at the percentage of the phone, "1" as 1, skipping phones without a view', () => {
    controlTouches('A,none,B', '0', '50', '50');
    controlTouches('A', '1', 50, 50);
    controlTouches('A', 1, 50.5, '0');
    expect(sent.map((s) => s.serial)).toEqual(['A', 'B', 'A', 'A']);
    const [down, downB, up, up2] = sent.map((s) => readTouch(s.bytes));
    expect(down).toMatchObject({ type: 2, action: 0, x: 585, y: 1266, width: 1170, height: 2532, pressure: 65535, buttons: 1 });
    expect(down!.pointerId).toEqual([0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21]);
    expect(downB).toMatchObject({ x: 195, y: 422 });
    expect(up).toMatchObject({ action: 1, pressure: 0, buttons: 0 });
    expect(up2).toMatchObject({ action: 1, x: 590, y: 0 });
    expect(sent[0]!.extra).toEqual({ code: 0, delay: 0 });
  });

  it.each([
    [-1, 0, 32767],
    ['0', '-1', -32767],
    [5, 5, 32767],
  ])('wheel first %s second %s writes vScroll %s and hScroll 0', (first, second, v) => {
    controlWheels('A', first, second, '10.9', '20');
    expect(readScroll(sent[0]!.bytes)).toEqual({ type: 3, x: 117, y: 506, width: 1170, height: 2532, hScroll: 0, vScroll: v });
  });

  it('writes text as the page’s UTF-8, a lone surrogate as its own three bytes', () => {
    controlInputs('A,B', 'a\uD800中😀');
    const bytes = [0x61, 0xed, 0xa0, 0x80, 0xe4, 0xb8, 0xad, 0xf0, 0x9f, 0x98, 0x80];
    expect(sent.map((s) => s.bytes)).toEqual([
      [1, 0, 0, 0, bytes.length, ...bytes],
      [1, 0, 0, 0, bytes.length, ...bytes],
    ]);
    sent = [];
    controlInputs('A', undefined);
    expect(sent[0]!.bytes).toEqual([1, 0, 0, 0, 0]);
  });

  it('pushes bytes unchanged, with extra fields', () => {
    pushEvent('A,B', [0, 0, 0, 0, 0, 187, 0, 0, 0, 0, 0, 0, 0, 0]);
    pushEvent('A', ['4', 1], { delay: 50 });
    expect(sent.map((s) => [s.serial, s.bytes[5], s.extra])).toEqual([
      ['A', 187, { code: 0, delay: 0 }],
      ['B', 187, { code: 0, delay: 0 }],
      ['A', undefined, { code: 0, delay: 50 }],
    ]);
    expect(sent[2]!.bytes).toEqual([4, 1]);
  });

  it.each([
    ['a byte above 255', () => pushEvent('A', [256])],
    ['a negative byte', () => pushEvent('A', [-1])],
    ['bytes that are no list', () => pushEvent('A', '4,1')],
    ['an x that is no number', () => controlTouches('A', 0, 'abc', 1)],
    ['an empty action', () => controlTouches('A', '', 1, 1)],
    ['a coordinate beyond its field', () => controlTouches('A', 0, 1e9, 1)],
    ['a negative coordinate', () => controlWheels('A', 0, 0, -10, 1)],
    ['an action beyond a byte', () => controlTouches('A', 300, 1, 1)],
  ])('throws for %s and sends nothing', (_n, call) => {
    expect(call).toThrow();
    expect(sent).toEqual([]);
  });
});

// A small seeded generator so that a failing seed can be replayed.
function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe('synthetic swipes', () => {
  const sizes = [
    { width: 1170, height: 2532 },
    { width: 390, height: 844 },
    { width: 2532, height: 1170 },
  ];
  const directions: SwipeDirection[] = ['up', 'down', 'left', 'right'];

  it('stay on the phone, start down, end up, over many seeds', () => {
    // Thousands of swipes: the rules are checked in plain code and the breaches listed once, so
    // the test stays quick on a busy machine.
    const breaches: string[] = [];
    for (let seed = 1; seed <= 500; seed++) {
      for (const phone of sizes) {
        for (const direction of directions) {
          const pts = swipePoints(direction, phone, seeded(seed));
          const where = `seed ${seed} ${phone.width}x${phone.height} ${direction}`;
          const n = pts.length;
          if (n < 7 || n > 12) breaches.push(`${where}: ${n} points`);
          if (pts.some((p, c) => p.action !== (c === 0 ? 0 : c === n - 1 ? 1 : 2))) breaches.push(`${where}: kinds ${pts.map((p) => p.action)}`);
          if (pts.some((p) => p.x < 0 || p.y < 0)) breaches.push(`${where}: a point below 0`);
          const vertical = direction === 'up' || direction === 'down';
          if (new Set(pts.slice(0, 4).map((p) => (vertical ? p.x : p.y))).size !== 1) breaches.push(`${where}: jitter across in the first four`);
          const along = pts.map((p) => (vertical ? p.y : p.x));
          const backwards = direction === 'up' || direction === 'left';
          if (backwards ? !(along[0]! > along.at(-1)!) : !(along[0]! < along.at(-1)!)) breaches.push(`${where}: wrong way ${along[0]} → ${along.at(-1)}`);
        }
      }
    }
    expect(breaches).toEqual([]);
  });

  it('sends each known phone’s points back to back with delay 10, kept within the phone; no serials → the control targets', async () => {
    const sent: { serial: string; bytes: number[]; extra: unknown }[] = [];
    const saved: OpenApiContext = { ...openApiContext };
    const phones: Record<string, { width: number; height: number }> = { A: { width: 100, height: 200 } };
    bindOpenApi({
      devicePhone: (s) => phones[s],
      // The input side hands out its control targets as phone records.
      operationTargets: () => [{ serial: 'A' }],
      random: seeded(7),
      randomDelay: () => null,
      send: (serial, bytes, extra) => sent.push({ serial, bytes: Array.from(bytes), extra }),
    });
    try {
      await mockSwipe('right', 'A,unknown');
      await mockSwipe('up', '');
    } finally {
      bindOpenApi(saved);
    }
    expect(new Set(sent.map((s) => s.serial))).toEqual(new Set(['A']));
    const touches = sent.map((s) => readTouch(s.bytes));
    for (const t of touches) {
      expect(t.x).toBeLessThanOrEqual(100);
      expect(t.y).toBeLessThanOrEqual(200);
      expect([t.width, t.height]).toEqual([100, 200]);
    }
    expect(sent.every((s) => (s.extra as { delay: number }).delay === 10)).toBe(true);
    const ups = touches.filter((t) => t.action === 1);
    expect(ups).toHaveLength(2);
    expect(ups.every((t) => t.pressure === 0 && t.buttons === 0)).toBe(true);
  });
});
