// The device list's rows, filters, sorting and switches; the regulator's wheel; the newest-frame
// decoder; the smooth-corner shape.
import { describe, expect, it } from 'vitest';
import {
  buildRows, filterRows, headerClick, headerSwitchOn, parseDeviceList, parseSize, reconnectable, regulatorSliders,
  reconnectRows, sizePass, sortRows, wheelStep, type ListRow,
} from '@/operations/deviceList';
import { LatestFrameDecoder } from '@/workers/latestFrame';
import { md5Reply } from '@/workers/md5.worker';
import { SmoothCorners, smoothCornerExponents, superellipse } from '@/workers/paint';

const reply = 'S1,iPhone 14 Pro,x,17.2\n\n192.168.0.9,iPhone 8,x,16.1\nS3,iPhone X,x,15.0\nS4,iPhone 11,x,18.0\n';

describe('device list rows', () => {
  const rows = parseDeviceList(reply);
  const shown = { S1: { serial: 'S1', onlySerial: 'S1', sort: 2, name: 'Two', intranetIp: '192.168.0.9', mode: 0 } };
  const stored: Record<string, Record<string, unknown>> = { S3: { serial: 'S3', onlySerial: 'S3', sort: 1, name: 'One', close: true, mode: 0 } };
  const built = buildRows({ rows, shown, stored: (s) => stored[s] as never, tagNames: (keys) => (keys.includes('S3') ? ['办公', 'B组'] : []) });

  it('parses lines into rows and merges stored records, dropping the shown phone\'s network twin', () => {
    expect(rows.map((r) => [r.serial, r.model, r.version])).toEqual([
      ['S1', 'iPhone 14 Pro', '17.2'], ['192.168.0.9', 'iPhone 8', '16.1'], ['S3', 'iPhone X', '15.0'], ['S4', 'iPhone 11', '18.0'],
    ]);
    expect(built.map((r) => [r.serial, r.sort, r.connect, r.tags])).toEqual([['S4', undefined, 0, ''], ['S3', 1, 0, '办公，B组'], ['S1', 2, 1, '']]);
    expect(parseDeviceList('')).toEqual([]);
  });

  it('filters by picked tags and search text (tags, number, serial, name)', () => {
    const f = (picked: string[], search: string) => filterRows(built, { picked, search, modeOf: () => undefined }).map((r) => r.serial);
    expect(f(['B组'], '')).toEqual(['S3']);
    expect(f([], ' two ')).toEqual(['S1']);
    expect(f([], 's4')).toEqual(['S4']);
    expect(f([], '办')).toEqual(['S3']);
    expect(filterRows([...built, { serial: 'C', state: 'device', connect: 0, mode: 10 }], { picked: [], search: '', modeOf: () => undefined })).toHaveLength(3);
  });

  it('counts a phone without a screen for re-connecting', () => {
    expect(reconnectable(built).map((r) => r.serial)).toEqual(['S4', 'S3']);
  });

  it('sorts numbers by value and text with a numeric, case-insensitive collation, empty values last', () => {
    const list: ListRow[] = [
      { serial: 'b10', sort: 10, state: 'offline', connect: 0 },
      { serial: 'B2', sort: '' as never, state: 'device', connect: 1 },
      { serial: 'a1', sort: 2, state: 'unauthorized', connect: 1 },
    ];
    expect(sortRows(list, 'sort', 'ascend').map((r) => r.serial)).toEqual(['a1', 'b10', 'B2']);
    expect(sortRows(list, 'sort', 'descend').map((r) => r.serial)).toEqual(['b10', 'a1', 'B2']);
    expect(sortRows(list, 'serial', 'ascend').map((r) => r.serial)).toEqual(['a1', 'B2', 'b10']);
    expect(sortRows(list, 'state', 'ascend').map((r) => r.state)).toEqual(['device', 'offline', 'unauthorized']);
  });

  it('header switch follows the first row: closed first row → a click opens all', () => {
    const list: ListRow[] = [
      { serial: 'A', state: 'device', connect: 1, close: true },
      { serial: 'B', state: 'device', connect: 1 },
    ];
    expect(headerSwitchOn(list)).toBe(false);
    expect(headerClick(list)).toEqual({ close: false });
    expect(headerClick(list.map((r) => ({ ...r, close: false })))).toEqual({ close: true });
    expect(headerSwitchOn([])).toBe(false);
  });

  it.each([['390x844', { width: 390, height: 844 }], ['', undefined], ['error', undefined]])('size %j', (r, size) => {
    expect(parseSize(r)).toEqual(size);
  });
});

describe('regulator', () => {
  const [big, small, quality, fps] = regulatorSliders(true);
  it.each([
    [small!, 0, 1, 0],
    [small!, 18, -1, 18],
    [big!, 13, -1, 13],
    [big!, 5, 1, 4],
    [fps!, 4, -1, 4],
  ])('%s at %i, wheel %i → %i', (slider, value, deltaY, next) => {
    expect(wheelStep(slider, value, deltaY)).toBe(next);
  });
  it('gives the tooltips from the size table, qualities and frame rates', () => {
    expect([big!.tip(9), small!.tip(0), quality!.tip(3), fps!.tip(4)]).toEqual(['920', '192', '超高', '24']);
    expect(regulatorSliders(false)[3]!.max).toBe(2);
  });
});

describe('newest-frame decoding', () => {
  it('decodes only the newest of frames arriving while a decode runs', async () => {
    const decoded: string[] = [];
    let release!: () => void;
    const decoder = new LatestFrameDecoder(
      async (bytes) => {
        decoded.push(new TextDecoder().decode(bytes));
        if (decoded.length === 1) await new Promise<void>((r) => (release = r));
        return {} as ImageBitmap;
      },
      () => {},
    );
    const loop = decoder.push('S', btoa('f1'));
    decoder.push('S', btoa('f2'));
    decoder.push('S', btoa('f3'));
    release();
    await loop;
    expect(decoded).toEqual(['f1', 'f3']);
  });
});

describe('smooth corners', () => {
  it.each([['3', [3, 3]], [' 2 , 5', [2, 5]], ['', [4, 4]], ['x', [4, 4]], ['500', [100, 100]], ['0', [1e-11, 1e-11]]])('%j → %j', (v, e) => {
    expect(smoothCornerExponents(v)).toEqual(e);
  });
  it('2 gives an ellipse; 3 bulges between ellipse and rectangle', () => {
    const at45 = (p: number) => superellipse(200, 100, p, p)[45]!;
    const [x2, y2] = at45(2);
    expect(((x2 - 100) / 100) ** 2 + ((y2 - 50) / 50) ** 2).toBeCloseTo(1);
    const [x3] = at45(3);
    expect(x3 - 100).toBeGreaterThan(x2 - 100);
    expect(x3 - 100).toBeLessThan(100);
    expect(superellipse(10, 10, 4, 4)).toHaveLength(360);
  });
});

describe('page workers', () => {
  it('the painter fills one closed 360-point path from the property', () => {
    const calls: string[] = [];
    const ctx = {
      fillStyle: '',
      beginPath: () => calls.push('begin'),
      moveTo: () => calls.push('move'),
      lineTo: () => calls.push('line'),
      closePath: () => calls.push('close'),
      fill: () => calls.push('fill'),
    };
    new SmoothCorners().paint(ctx, { width: 40, height: 40 }, { get: () => ({ toString: () => '3' }) });
    expect(SmoothCorners.inputProperties).toEqual(['--smooth-corners']);
    expect(calls.filter((c) => c === 'line')).toHaveLength(359);
    expect([calls[0], calls[1], ...calls.slice(-2)]).toEqual(['begin', 'move', 'close', 'fill']);
  });
  it('the MD5 worker answers the lower-case hex digest of the file with its id', async () => {
    const file = new Blob([new TextEncoder().encode('The quick brown fox jumps over the lazy dog')]);
    expect(await md5Reply({ id: 7, file })).toEqual({ id: 7, md5Value: '9e107d9d372bb6826bd81d3542a419d6' });
  });
});

describe('size pass and re-connect', () => {
  it('asks sizes one row at a time for phones in state "device", keeps the stored size on failure, stops when stale', async () => {
    const rows = [
      { serial: 'A', state: 'device', connect: 1, sourceWidth: 1, sourceHeight: 2 },
      { serial: 'B', state: 'offline', connect: 0 },
      { serial: 'C', state: 'device', connect: 1, sourceWidth: 3, sourceHeight: 4 },
    ] as ListRow[];
    const calls: string[] = [];
    await sizePass(rows, async (command, a) => {
      calls.push(`${command} ${String(a.serial)}`);
      if (command === 'get_density') throw 'Command get_density not found';
      return a.serial === 'A' ? '390x844' : '';
    }, () => false);
    expect(calls).toEqual(['get_size A', 'get_size C', 'get_density A', 'get_density C']);
    expect(rows.map((r) => [r.sourceWidth, r.sourceHeight])).toEqual([[390, 844], [undefined, undefined], [3, 4]]);
    let stale = false;
    const seen: string[] = [];
    await sizePass(rows, async (_c, a) => {
      seen.push(String(a.serial));
      stale = true;
      return '1x1';
    }, () => stale);
    expect(seen).toEqual(['A']);
    expect(rows[0]!.sourceWidth).toBe(390);
  });

  it('re-connect waits at least 3 s and at most 20 s, whatever the calls do', async () => {
    const slept: number[] = [];
    let never = true;
    const sleep = (ms: number) => {
      slept.push(ms);
      return ms === 3000 ? Promise.resolve() : never ? new Promise<void>(() => {}) : Promise.resolve();
    };
    // Calls that settle at once: done after the 3 s floor.
    await reconnectRows([{ serial: 'A' } as ListRow], async () => {
      throw 'Command reconnect_device not found';
    }, sleep);
    // A call that never settles: the 20 s cap ends the wait.
    never = false;
    await reconnectRows([{ serial: 'B' } as ListRow], () => new Promise(() => {}), sleep);
    expect(slept).toEqual([3000, 20000, 3000, 20000]);
  });
});
