import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { networkwarnShow, reportDevices, startDeviceReports, startNetworkState, type ReportedPhone } from '@/page/serviceSchedule';

let fake: FakeTransport;
beforeEach(() => {
  fake = fakeTransport({
    check_service: () => ({ code: 500 }),
    get_computer_id: () => 'PC-1',
    'plugin:app|version': () => '3.5.59',
    sync_client_stat: () => null,
  });
  setTransport(fake);
  networkwarnShow.value = false;
});
afterEach(() => vi.useRealTimers());

describe('network state', () => {
  it('offline warns at once; the 5 s checks clear it once the service answers 200; the 30 min check never warns', async () => {
    vi.useFakeTimers();
    const stop = startNetworkState();
    try {
      await vi.advanceTimersByTimeAsync(10);
      expect(fake.callsOf('check_service')).toHaveLength(1);
      expect(networkwarnShow.value).toBe(false);

      window.dispatchEvent(new Event('offline'));
      expect(networkwarnShow.value).toBe(true);
      await vi.advanceTimersByTimeAsync(5000);
      expect(fake.callsOf('check_service')).toHaveLength(2);
      expect(networkwarnShow.value).toBe(true);
      fake.on('check_service', () => ({ code: 200 }));
      await vi.advanceTimersByTimeAsync(5000);
      expect(networkwarnShow.value).toBe(false);
      // Cleared: the 5 s timer asks nothing more.
      const asked = fake.callsOf('check_service').length;
      await vi.advanceTimersByTimeAsync(20_000);
      expect(fake.callsOf('check_service')).toHaveLength(asked);

      // "online" with the service down warns; the half-hourly check alone never does.
      fake.on('check_service', () => ({ code: 500 }));
      window.dispatchEvent(new Event('online'));
      await vi.advanceTimersByTimeAsync(0);
      expect(networkwarnShow.value).toBe(true);
      networkwarnShow.value = false;
      await vi.advanceTimersByTimeAsync(1_800_000);
      expect(networkwarnShow.value).toBe(false);
    } finally {
      stop();
    }
  });
});

describe('device report', () => {
  function phones(): ReportedPhone[] {
    return [
      { serial: 's1', onlySerial: 'U1', mode: 0 },
      { serial: 's2', onlySerial: 'U2', mode: 4 },
      { serial: 'c1', onlySerial: 'C1', mode: 10 },
    ];
  }
  const ctx = (list: ReportedPhone[], account = '') => ({
    phones: () => list,
    save: (p: ReportedPhone, changes: { lastReportTime: number }) => Object.assign(p, changes),
    account: () => account,
    brandCode: () => 'QBRTN4K2PX',
  });

  it('reports each phone once a local day, never cloud phones, again after midnight', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 11, 17, 23, 59));
    const list = phones();
    expect(await reportDevices(ctx(list, 'me@x.cn'))).toEqual({
      Version: '3.5.59',
      ClientUserName: 'me@x.cn',
      BrandCode: 'QBRTN4K2PX',
      ComputerId: 'PC-1',
      PhoneNum: '2',
      Serials: 'U1,U2',
    });
    // Later the same day: nothing due, the call is still made, signed out without the key.
    expect(await reportDevices(ctx(list))).toEqual({ Version: '3.5.59', BrandCode: 'QBRTN4K2PX', ComputerId: 'PC-1', PhoneNum: '0', Serials: '' });
    vi.setSystemTime(new Date(2026, 11, 18, 0, 1));
    expect((await reportDevices(ctx(list))).Serials).toBe('U1,U2');
    expect(fake.callsOf('sync_client_stat')).toHaveLength(3);
  });

  it('a failed report is not repeated and the phones stay marked', async () => {
    fake.on('sync_client_stat', () => {
      throw 'network down';
    });
    const list = phones();
    await reportDevices(ctx(list));
    expect((await reportDevices(ctx(list))).PhoneNum).toBe('0');
  });

  it('runs 1 s after start, every 2 h, and 10 s after the last phone of a burst came online', async () => {
    vi.useFakeTimers();
    const reports = startDeviceReports(ctx([]));
    try {
      await vi.advanceTimersByTimeAsync(1000);
      expect(fake.callsOf('sync_client_stat')).toHaveLength(1);
      reports.phoneOnline();
      await vi.advanceTimersByTimeAsync(6000);
      reports.phoneOnline();
      await vi.advanceTimersByTimeAsync(9000);
      expect(fake.callsOf('sync_client_stat')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1000);
      expect(fake.callsOf('sync_client_stat')).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(7_200_000);
      expect(fake.callsOf('sync_client_stat')).toHaveLength(3);
    } finally {
      reports.stop();
    }
  });
});
