// The other products' paths as this product keeps them: kinds of phone records, the view kind's
// "virtual" effects, the empty cloud and virtual tag stores, and script tasks through the fake
// transport, which refuses the missing commands exactly as the program does.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { loadLanguageAsync } from '@/i18n';
import { invokeAny } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { useDeviceDBStore, useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { useSettingsStore } from '@/stores/settings';
import {
  inViewKind,
  isCloudPhone,
  isLocalPhone,
  isNetworkPhone,
  isOnlinePhone,
  isSharedOut,
  isVirtualPhone,
} from '@/stores/deviceKinds';
import { platformDispatch, startOtherPaths, viewKindSelectorShown } from '@/page/otherPaths';
import { DeviceTask, bindScheduler, schedulerClock } from '@/automation/deviceTask';
import { bindActionTasks, type TaskPhone } from '@/automation/actionTask';
import { NOT_READY, WRONG_PATH, autojsTaskApi, bindAutoJs, scriptKind } from '@/automation/autojsTask';

beforeAll(() => loadLanguageAsync('zh-CN'));

describe('kinds of phone records', () => {
  it.each([
    ['an iPhone of this program', { serial: '00008110-001A', mode: 0 }, ['local']],
    ['a record without a mode', { serial: '00008110-001B' }, ['local']],
    ['a network phone', { serial: '192.168.1.5:5555' }, ['network']],
    ['mode 10', { serial: 'X', mode: 10 }, ['cloud']],
    ['a serial under "127." without a mode', { serial: '127.0.0.1:7001' }, ['network', 'cloud']],
    ['mode 12', { serial: 'Y', mode: 12 }, ['virtual']],
    ['type "vd"', { serial: 'Z', type: 'vd', mode: 5 }, ['virtual']],
  ] as [string, PagePhone, string[]][])('%s', (_name, phone, kinds) => {
    const found = [
      isLocalPhone(phone) && 'local',
      isNetworkPhone(phone) && 'network',
      isCloudPhone(phone) && 'cloud',
      isVirtualPhone(phone) && 'virtual',
    ].filter(Boolean);
    expect(found).toEqual(kinds);
    expect(inViewKind(phone, 'local')).toBe(!kinds.includes('cloud') && !kinds.includes('virtual'));
  });

  it('reads the cloud serial prefix per brand, online without a status unless mode 3, shares only with a known time', () => {
    localStorage.setItem('brandCode', 'B1');
    localStorage.setItem('CloudSerialStart:B1', '10.9.');
    expect(isCloudPhone({ serial: '10.9.0.1' })).toBe(true);
    expect(isCloudPhone({ serial: '127.0.0.1' })).toBe(false);
    localStorage.clear();
    expect([isOnlinePhone({ serial: 'a' }), isOnlinePhone({ serial: 'a', mode: 3 }), isOnlinePhone({ serial: 'a', status: 'offline' })]).toEqual([true, false, false]);
    const shared: PagePhone = { serial: 'S', share_type: 'share', share_end: '2030-01-02T00:00:00Z' };
    const unknown = () => {
      throw new Error('服务器时间尚未初始化');
    };
    expect(isSharedOut(shared, {}, unknown)).toBe(false);
    expect(isSharedOut(shared, {}, () => Date.parse('2030-01-01T00:00:00Z'))).toBe(true);
    expect(isSharedOut(shared, {}, () => Date.parse('2030-01-03T00:00:00Z'))).toBe(false);
  });

  it('the view-kind selector never shows and only the iPhone branch of a dispatch runs', () => {
    for (const isAbroad of [false, true]) for (const isCloudClient of [false, true]) expect(viewKindSelectorShown({ isAbroad, isCloudClient })).toBe(false);
    expect(platformDispatch({ android: () => 'a', ios: () => 'i', virtual: () => 'v' })).toBe('i');
    expect(platformDispatch({ android: () => 'a' })).toBeUndefined();
  });
});

describe('view kinds and the tag stores', () => {
  let stop: () => void;
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'B1');
    setActivePinia(createPinia());
    setTransport(fakeTransport());
    window.storage = {};
  });
  afterEach(() => stop?.());

  it('entering "virtual" shows offline phones in number layout and leaving restores both', async () => {
    const state = usePageState();
    const settings = useSettingsStore();
    const devices = useDevicesStore();
    state.showOffline = false;
    settings.layoutMethon = 'tag';
    stop = startOtherPaths();
    devices.setCurrent({ serial: 'A' });
    state.tagType = 'virtual';
    await nextTick();
    expect([state.showOffline, settings.layoutMethon, devices.current]).toEqual([true, 'sort', null]);
    expect(localStorage.getItem('setting_old_layoutMethon:B1')).toBe('tag');
    state.showOffline = false; // not remembered while in "virtual"
    state.tagType = 'local';
    await nextTick();
    expect([state.showOffline, settings.layoutMethon]).toEqual([false, 'tag']);
  });

  it('has empty stores with their synthetic tags, whose operations fail as missing commands', async () => {
    const db = useDeviceDBStore();
    db.init([
      { serial: 'C1', onlySerial: 'C1', mode: 10 },
      { serial: 'L1', onlySerial: 'L1', mode: 0 },
    ]);
    stop = startOtherPaths();
    const cloud = window.storage.tagCloudStore as { allTags: { name: string; ids: string[] }[]; addTag: (n: string) => Promise<unknown> };
    expect(cloud.allTags.map((t) => [t.name, t.ids])).toEqual([
      ['全部云真机', ['C1']],
      ['未标签云真机', ['C1']],
    ]);
    const virtual = window.storage.tagVirtualStore as { allTags: { name: string }[] };
    expect(virtual.allTags.map((t) => t.name)).toEqual(['全部云手机', '未标签云手机']);
    await expect(cloud.addTag('x')).rejects.toBe('Command cloud_phone_tag_add not found');
    expect(window.autojsTask).toBeDefined();
    expect(window.storage.cloudDevice).toMatchObject({ deviceList: [] });
  });

  it('a sign-out takes cloud phones out of the selection', () => {
    const devices = useDevicesStore();
    const db = useDeviceDBStore();
    db.init([
      { serial: 'C1', onlySerial: 'C1', mode: 10, cloudExpired: true },
      { serial: 'L1', onlySerial: 'L1', mode: 0 },
    ]);
    usePageState().showOffline = true;
    devices.setSelectDevice(['C1', 'L1']);
    stop = startOtherPaths();
    pageBus.emit('logout');
    expect(Object.keys(devices.selectDevices)).toEqual(['L1']);
    expect(db.deviceAll.C1!.cloudExpired).toBeUndefined();
  });
});

describe('script tasks', () => {
  const phones: Record<string, TaskPhone> = {
    A: { serial: 'a', onlySerial: 'A', width: 1, height: 1 },
    B: { serial: 'b', onlySerial: 'B', width: 1, height: 1 },
  };
  let sim: FakeTransport;
  const saved = { ...schedulerClock };
  const future = '2031-01-01 10:00:00';

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date(2030, 0, 1, 12, 0, 0) });
    DeviceTask.reset();
    sim = fakeTransport();
    setTransport(sim);
    bindScheduler({
      now: () => Date.now(),
      setTimeout: (f, ms) => setTimeout(f, ms),
      setInterval: (f, ms) => setInterval(f, ms),
      clearInterval: (t) => clearInterval(t as number),
      isKnownPhone: (k) => phones[k] !== undefined,
      log: { error: vi.fn(), warn: vi.fn() },
    });
    bindActionTasks({ phone: (k) => phones[k] ?? Object.values(phones).find((p) => p.serial === k) });
    bindAutoJs({
      invoke: (command, args) => invokeAny(command, args),
      scriptFolder: async () => '/opt/app/script',
      listFolder: async () => ['run.js', 'clean.bat', 'notes.txt', 'UP.JS'],
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    DeviceTask.reset();
    Object.assign(schedulerClock, saved);
    vi.useRealTimers();
  });

  it('lists the ".js" and ".bat" files of the script folder', async () => {
    expect(await autojsTaskApi.list()).toEqual([
      { label: 'run.js', value: '/opt/app/script/run.js', isOk: true },
      { label: 'clean.bat', value: '/opt/app/script/clean.bat', isOk: true },
    ]);
    expect(['a.js', 'a.bat', 'a', 'a.BAT', 'a.sh'].map(scriptKind)).toEqual(['js', 'bat', 'js', undefined, undefined]);
  });

  it.each([
    ['a path not in the list', { path: '/tmp/x.js', devices: ['a'] }, `${WRONG_PATH}\n/opt/app/script/run.js\n/opt/app/script/clean.bat`],
    ['a start time not in the future', { path: '/opt/app/script/clean.bat', devices: ['a'], startTimes: ['2030-01-01 12:00:00'] }, '开始时间不能早于当前时间'],
    ['no known phone', { path: '/opt/app/script/clean.bat', devices: ['nobody'] }, '暂无可用的设备'],
    ['a ".js" file (the phone check is missing)', { path: '/opt/app/script/run.js', devices: ['a', 'b'] }, NOT_READY],
  ])('refuses %s and creates nothing', async (_name, record, message) => {
    await expect(autojsTaskApi.create(record)).rejects.toThrow(message);
    expect(DeviceTask.states).toEqual([]);
  });

  it('a ".bat" task is created per start time; its steps fail on the missing command and the task goes', async () => {
    await autojsTaskApi.create({ path: '/opt/app/script/clean.bat', devices: ['a', 'B'], startTimes: [future, '2031-01-02 10:00:00'], count: 2 });
    expect(DeviceTask.states.map((s) => [s.taskType, s.devices, s.action, s.total, s.startTime !== undefined])).toEqual([
      ['autoJs', ['A', 'B'], { name: 'clean.bat', value: '/opt/app/script/clean.bat' }, 2, true],
      ['autoJs', ['A', 'B'], { name: 'clean.bat', value: '/opt/app/script/clean.bat' }, 2, true],
    ]);
    DeviceTask.reset();
    await autojsTaskApi.create({ path: '/opt/app/script/clean.bat', devices: ['a'] });
    await vi.advanceTimersByTimeAsync(10);
    expect(sim.calls.filter((c) => c.command === 'exec_command')).toEqual([{ command: 'exec_command', args: { serial: 'a', fileName: '/opt/app/script/clean.bat' } }]);
    expect(DeviceTask.states).toEqual([]);
  });

  it('removes a phone from a task by id or name; an unknown id fails with its text', async () => {
    await autojsTaskApi.create({ path: '/opt/app/script/clean.bat', devices: ['a', 'b'], startTimes: [future] });
    const id = DeviceTask.states[0]!.id;
    autojsTaskApi.remove(String(id), ['a']);
    expect(DeviceTask.states[0]!.devices).toEqual(['B']);
    autojsTaskApi.remove('clean.bat', ['b']);
    expect(DeviceTask.states).toEqual([]);
    expect(() => autojsTaskApi.remove(12345, ['a'])).toThrow('删除失败，未找到任务: 12345');
  });
});
