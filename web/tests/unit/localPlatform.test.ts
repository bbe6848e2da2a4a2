// The local platform on window: its selected phones follow "操控小屏" and the selection event,
// and an install run through it ends its queue record.
import { afterEach, describe, expect, it } from 'vitest';
import { startLocalPlatform } from '@/operations/localPlatform';
import { bindOperations } from '@/operations/runner';
import { newRecord } from '@/operations/installQueue';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { pageBus } from '@/utils/emitter';

afterEach(() => {
  bindOperations(null);
  setTransport(null);
});

describe('local platform', () => {
  it('acts on the control targets, or the selection list with 操控小屏, and ends an install run', async () => {
    (window as any).tools = {};
    let smooth = false;
    let refresh = () => {};
    const A = { serial: 'A', onlySerial: 'A', status: 'online' as const };
    const B = { serial: 'B', onlySerial: 'B', status: 'online' as const };
    const opened: string[] = [];
    const { platform, queue } = startLocalPlatform({
      seams: { controlTargets: () => [A], selectionList: () => [A, B], smoothControl: () => smooth },
      remove: () => {},
      watchSelection: (r) => (refresh = r),
      openDialog: (t) => opened.push(t),
    });
    expect(platform.selected).toEqual([A]);
    smooth = true;
    refresh();
    expect(platform.selected).toEqual([A, B]);
    smooth = false;
    refresh();
    pageBus.emit('updateSelectDevice');
    expect(platform.selected).toEqual([A, B]);

    const fake = fakeTransport({ app_install: ({ serial }) => (serial === 'B' ? 'adb error: No space left on device' : 'OK') });
    setTransport(fake);
    const record = newRecord('apk', ['/d/x.ipa'], platform.selected, 1);
    queue.setShowQueue(record);
    queue.startQueue({ devices: platform.selected });
    await (window as any).GroupController.installIPA(['/d/x.ipa'], queue, record);
    expect(opened).toEqual(['apk']);
    expect(record).toMatchObject({ status: 'done', count: 2, total: 2 });
    expect(record.installStatus.B).toEqual([{ file: '/d/x.ipa', type: 99, text: '手机空间不足' }]);
    expect((window as any).tools.installQueue).toBe(queue);
  });
});
