// The wall's rules: what a cell shows, the big screen's neighbours, the orientation check, the
// groups of the tag layout, and what opening and closing the big screen does to the phones.
import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useDevicesStore, useDeviceDBStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { deviceBus } from '@/utils/emitter';
import { cellState, columnNeighbour, orientationCheck, sideNeighbour, wallGroups } from '@/components/wall/wall';
import { openFromCell, resetBigScreen, setCurrent, watchRemoval } from '@/components/wall/bigScreen';

const phone = (n: number, extra: Partial<PagePhone> = {}): PagePhone => ({
  serial: `s${n}`,
  onlySerial: `s${n}`,
  sort: n,
  status: 'online',
  ...extra,
});

describe('cell state', () => {
  const cur = phone(1);
  it.each([
    ['current phone, small screen', phone(1), false, {}, 'control'],
    ['current phone, big screen', phone(1), true, {}, 'shown'],
    ['online phone', phone(2), false, {}, 'shown'],
    ['changing mode wins over offline', phone(2, { status: 'offline' }), false, { changeMode: true }, 'modeChange'],
    ['offline', phone(2, { status: 'offline' }), false, {}, 'offline'],
    ['switched off', phone(2, { close: true }), false, {}, 'offline'],
    ['hidden', phone(2, { hide: true }), false, {}, 'closeScreen'],
  ] as const)('%s', (_name, p, big, flags, want) => {
    expect(cellState(p, cur, big, flags)).toBe(want);
  });
});

describe('big screen neighbours', () => {
  const list = [phone(1), phone(2, { status: 'offline' }), phone(3, { hide: true }), phone(4), phone(5)];
  it.each([
    ['right skips the offline and hidden phones', 0, 2, 's4'],
    ['right on the last phone does nothing', 4, 2, undefined],
    ['left takes the nearest controllable phone before', 3, 4, 's1'],
    ['left on the first phone does nothing', 0, 4, undefined],
  ] as const)('%s', (_name, at, direction, want) => {
    expect(sideNeighbour(list, list[at]!, direction)?.serial).toBe(want);
  });

  it('up and down stay in the column and skip phones that cannot be driven', () => {
    const cells = [
      { left: 0, top: 0, phone: phone(1) },
      { left: 100, top: 0, phone: phone(2) },
      { left: 0, top: 300, phone: phone(3, { status: 'offline' }) },
      { left: 0, top: 600, phone: phone(4) },
      { left: 100, top: 600, phone: phone(5) },
    ];
    expect(columnNeighbour(cells, phone(1), 3)?.serial).toBe('s4');
    expect(columnNeighbour(cells, phone(4), 1)?.serial).toBe('s1');
    expect(columnNeighbour(cells, phone(2), 1)).toBeUndefined();
    expect(columnNeighbour(cells, phone(9), 3)).toBeUndefined();
  });
});

describe('orientation check', () => {
  it('turns a portrait record when the picture turns landscape', () => {
    expect(orientationCheck({ width: 200, height: 432 }, 432, 200, false)).toEqual({
      kind: 'turn',
      width: 432,
      height: 200,
      sourceWidth: 432,
      sourceHeight: 200,
      direction: 'horizontal',
    });
  });
  it('turns back to vertical', () => {
    expect(orientationCheck({ width: 432, height: 200 }, 200, 432, false)).toMatchObject({ kind: 'turn', direction: 'vertical' });
  });
  it('a small screen turns a landscape picture on its first look, but not an already landscape record', () => {
    expect(orientationCheck({ width: 900, height: 1000 }, 1000, 900, true)).toMatchObject({ kind: 'turn' });
    expect(orientationCheck({ width: 900, height: 1000 }, 1000, 900, false)).toMatchObject({ kind: 'turn' });
    expect(orientationCheck({ width: 1000, height: 900 }, 1000, 900, true)).toBeNull();
  });
  it('takes a new size of the same orientation without calling the program, and ignores a picture without size', () => {
    expect(orientationCheck({ width: 200, height: 432 }, 426, 920, false)).toMatchObject({ kind: 'size', width: 426, height: 920 });
    expect(orientationCheck({ width: 200, height: 432 }, 0, 0, false)).toBeNull();
    expect(orientationCheck({ width: 200, height: 432 }, 200, 432, true)).toBeNull();
  });
});

it('tag layout: one group per tag, phones in list order; other layouts: one group', () => {
  const list = [phone(1), phone(2), phone(3)];
  const tags = [
    { name: 'untagged', ids: ['s3'] },
    { name: 'A', ids: ['s2', 's1', 'gone'] },
  ];
  expect(wallGroups(list, true, tags, '').map((g) => [g.name, g.phones.map((p) => p.serial)])).toEqual([
    ['untagged', ['s3']],
    ['A', ['s1', 's2']],
  ]);
  expect(wallGroups(list, false, tags, 'all')).toEqual([{ name: 'all', phones: list }]);
});

describe('opening and closing the big screen', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    resetBigScreen();
    const devices = useDevicesStore();
    useDeviceDBStore().init([]);
    devices.devices = { s1: phone(1, { hide: true }), s2: phone(2), s3: phone(3) };
  });

  it('a double click selects the phone and closing deselects it again; its hide flag comes back', () => {
    const devices = useDevicesStore();
    const s1 = devices.devices.s1!;
    openFromCell(s1, 'g', undefined);
    expect(devices.current).toBeNull(); // a hidden phone cannot be opened
    s1.hide = false;
    openFromCell(s1, 'g', undefined);
    expect(devices.current?.serial).toBe('s1');
    expect(Object.keys(devices.selectDevices)).toEqual(['s1']);
    expect(usePageState().deviceCurrentPos).toEqual(['g', 's1']);
    setCurrent(null);
    expect(devices.current).toBeNull();
    expect(devices.selectDevices).toEqual({});
  });

  it('a phone selected before it was opened stays selected; a hidden phone opened from a menu is hidden again after', () => {
    const devices = useDevicesStore();
    const s1 = devices.devices.s1!;
    const s2 = devices.devices.s2!;
    devices.setSelectDevice(['s2']);
    setCurrent(s2, ['g', 's2']);
    setCurrent(s1, ['g', 's1']);
    expect(s1.hide).toBe(false);
    expect(Object.keys(devices.selectDevices)).toEqual(['s2']);
    setCurrent(null);
    expect(s1.hide).toBe(true);
  });

  it('refuses to change while a recording runs; unplugging the current phone closes the big screen', () => {
    const devices = useDevicesStore();
    const state = usePageState();
    const off = watchRemoval();
    const seen: unknown[] = [];
    const offSignal = deviceBus.on('setCurrent', (p: unknown) => seen.push(p));
    setCurrent(devices.devices.s2!, ['g', 's2']);
    state.actionDevice = devices.devices.s2;
    expect(setCurrent(devices.devices.s3!, ['g', 's3'])).toBe(false);
    expect(devices.current?.serial).toBe('s2');
    state.actionDevice = null;
    devices.removeDevice('s2');
    expect(devices.current).toBeNull();
    expect(seen.map((p) => (p as PagePhone | null)?.serial ?? null)).toEqual(['s2', null]);
    off();
    offSignal();
  });
});
