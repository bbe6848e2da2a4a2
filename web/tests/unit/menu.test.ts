// Phone menus: the items a menu shows and in which order, a stored order merged with new items,
// the pinyin search, where the menu opens and how tall its popovers may be, and the per-phone
// runner's timing.
import { afterEach, describe, expect, it } from 'vitest';
import { buildItems, itemState, resolveItems, type MenuContext } from '@/operations/menuItems';
import { dropItem, forMenu, mergeOrder, orderKey, placeMenu, searchMenu } from '@/operations/menuOrder';
import { runOnDevices, useClock, type Phone } from '@/operations/runner';
import { popoverRoom } from '@/components/menu/menuLayer';

const online: Phone = { serial: 'S1', onlySerial: 'S1', status: 'online', mode: 0, sort: 1 };

function shown(menu: 'big' | 'rightClick', ctx: Partial<MenuContext> = {}) {
  const c: MenuContext = { phone: online, menu, tagType: 'local', ...ctx };
  const lists = mergeOrder(forMenu(buildItems(menu), menu), undefined);
  const states = lists.show.map((i) => itemState(i, c)).filter((s) => s.show);
  return { lists, states, c };
}

describe('menu items and order', () => {
  it('shows the right-click menu of an available phone in its built order', () => {
    expect(shown('rightClick').states.map((s) => s.key)).toEqual([
      'openScreen', 'changeSort', 'changeName', 'iphoneLockScreen', 'moveTag', 'pasteText', 'installIPA',
      'batchInput', 'batchFile', 'pushFile', 'exportClipboard', 'autoTouch', 'actionRecord', 'actionExecute',
      'deviceTaskList', 'quickReply', 'mockUpTouch', 'mockDownTouch', 'mockLeftTouch', 'mockRightTouch', 'hideFun',
    ]);
  });

  it('keeps the big menu apart: restart shown, distribution hidden, rotations in, openScreen out', () => {
    const { lists } = shown('big');
    const show = lists.show.map((i) => i.key);
    expect(show).toContain('restart');
    expect(show).toContain('rotateLeft');
    expect(show).not.toContain('openScreen');
    expect(lists.hide.map((i) => i.key)).toEqual(['batchInput', 'batchFile', 'screenShot', 'screenShotPhone']);
  });

  it('disables online items and offers 删除设备 for an offline phone', () => {
    const { states } = shown('rightClick', { phone: { ...online, status: 'offline' } });
    const byKey = Object.fromEntries(states.map((s) => [s.key, s]));
    expect(byKey.removeDevice?.name).toBe('删除设备');
    for (const key of ['openScreen', 'installIPA', 'pushFile', 'exportClipboard', 'mockUpTouch']) expect(byKey[key]?.disabled).toBe(true);
    expect(byKey.changeName?.disabled).toBe(false);
    expect(byKey.actionExecute).toBeUndefined();
  });

  it('reads the lock state into the lock item', () => {
    const locked = shown('rightClick', { locked: true }).states.find((s) => s.key === 'iphoneLockScreen');
    expect(locked?.name).toBe('一键解锁');
  });

  it('merges a stored order: stored keys first, unknown keys skipped, new items placed', () => {
    const items = [
      { key: 'a' },
      { key: 'b' },
      { key: 'c' },
      { key: 'late', defaultShowIndex: 1 },
      { key: 'far', defaultShowIndex: 200 },
      { key: 'new' },
    ];
    const stored = { show: [{ key: 'c', hide: false }, { key: 'gone', hide: false }, { key: 'a', hide: false }], hide: [{ key: 'b', hide: false }] };
    const merged = mergeOrder(items, stored);
    expect(merged.show.map((i) => i.key)).toEqual(['c', 'late', 'far', 'a']);
    expect(merged.hide.map((i) => i.key)).toEqual(['b', 'new']);
    expect(merged.store).toBeUndefined();
    expect(mergeOrder(items, { show: [], hide: [] }).store?.show.length).toBe(6);
  });

  it('refuses to hide the items that cannot be hidden', () => {
    const { lists } = shown('rightClick');
    expect(dropItem(lists, 'changeSort', 'hide', 0)).toBeNull();
    const moved = dropItem(lists, 'moveTag', 'hide', 99)!;
    expect(moved.hide.at(-1)?.key).toBe('moveTag');
    expect(orderKey('cloud', 'big')).toBe('moreFunSort-newVersion-local-big');
  });
});

describe('menu search', () => {
  const c: MenuContext = { phone: online, menu: 'big', tagType: 'local' };
  const lists = mergeOrder(resolveItems(forMenu(buildItems('big'), 'big'), c), undefined);
  const names = (q: string) => searchMenu(lists, q).map((i) => i.name);

  it.each([
    ['sj', '重启手机', true],
    ['SJ', '重启手机', true],
    ['', '截图到电脑', false],
    ['jietu', '截图到电脑', true],
    ['(', '上滑', false],
  ])('query %j finds %s: %s', (q, name, found) => {
    expect(names(q).includes(name)).toBe(found);
  });

  it('takes an opening parenthesis literally', () => {
    const list = { show: [{ key: 'x', name: 'a(b' }, { key: 'y', name: 'ab' }], hide: [] };
    expect(searchMenu(list, '(').map((i) => i.key)).toEqual(['x']);
  });
});

describe('menu placement', () => {
  const base = { width: 200, height: 300, windowWidth: 1000, windowHeight: 800, onTag: false, shiftUp: false };
  it.each([
    [{ x: 100, y: 100 }, { left: 100, top: 100 }],
    [{ x: 100, y: 100, onTag: true }, { left: 110, top: 100 }],
    [{ x: 900, y: 100 }, { left: 700, top: 100 }],
    [{ x: 100, y: 700 }, { left: 100, top: 400 }],
    [{ x: 100, y: 700, shiftUp: true }, { left: 100, top: 500 }],
    [{ x: 100, y: 250, height: 700 }, { left: 100, top: 12 }],
  ])('%j opens at %j', (at, where) => {
    expect(placeMenu({ ...base, ...at })).toEqual(where);
  });
});

describe('room of a menu popover', () => {
  // A window 800 high; the room ends 8 px short of its edges, on the side with more of it.
  it.each([
    ['anchor near the top: down from its top', { top: 100, bottom: 120 }, 692],
    ['anchor near the bottom: up from its bottom', { top: 770, bottom: 790 }, 782],
    ['anchor in the middle, upper half', { top: 300.5, bottom: 320 }, 491],
    ['anchor scrolled partly above the window', { top: -40, bottom: -10 }, 832],
  ])('%s', (_, anchor, room) => {
    expect(popoverRoom(anchor, 800)).toBe(room);
  });
});

describe('runOnDevices', () => {
  afterEach(() => useClock(null));
  it('calls in order without waiting for results and pauses after each call', async () => {
    const log: string[] = [];
    useClock({ now: () => 0, random: () => 0, sleep: async (ms) => void log.push(`sleep ${ms}`) });
    const phones = [online, { ...online, serial: 'S2' }];
    const never = new Promise(() => {});
    const results = await runOnDevices((p, i) => (log.push(`${p.serial}#${i}`), never), phones, 300);
    expect(log).toEqual(['S1#0', 'sleep 300', 'S2#1', 'sleep 300']);
    expect(results).toHaveLength(2);
    log.length = 0;
    await runOnDevices((p) => log.push(p.serial), phones);
    expect(log).toEqual(['S1', 'S2']);
  });
});
