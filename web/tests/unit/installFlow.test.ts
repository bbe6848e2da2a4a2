// From the file dialog to a finished queue record: what the dialog is asked, the record it makes,
// the run on the platform, and the texts the dialogs and the queue button show.
import { describe, expect, it } from 'vitest';
import { createInstallFlow } from '@/operations/installFlow';
import { createInstallQueue, newRecord, queueSummary, queueTexts, type QueueRecord } from '@/operations/installQueue';
import { pushFiles } from '@/operations/files';
import { installOnPhones } from '@/operations/installQueue';

const phone = (serial: string, sort: number) => ({ serial, onlySerial: `u-${serial}`, sort, status: 'online' as const });
const A = phone('A', 1);
const B = phone('B', 2);

function setup(answers: unknown[], selected = [A, B]) {
  const asked: Record<string, unknown>[] = [];
  const transfers: string[] = [];
  const call = async (command: string, args: Record<string, unknown>) => {
    if (command === 'plugin:path|resolve_directory') return '/home/u/Downloads';
    if (command === 'plugin:dialog|open') {
      asked.push(args.options as Record<string, unknown>);
      return answers.shift() ?? null;
    }
    transfers.push(`${command} ${args.serial} ${args.path}`);
    if (command === 'app_install') return args.path === '/p/bad.ipa' && args.serial === 'B' ? 'adb error: closed' : 'OK';
    return undefined;
  };
  const opened: string[] = [];
  const queue = createInstallQueue((type) => opened.push(type));
  const platform = {
    installIPA: (files: string[], q: typeof queue, record: QueueRecord, phones: (typeof A)[]) =>
      installOnPhones(files, phones, (serial, path) => call('app_install', { serial, path }), (p, f, msg) => q.settle(record, p, f, msg)),
    pushFile: (files: Parameters<typeof pushFiles>[0], cb: Parameters<typeof pushFiles>[2], phones: (typeof A)[]) => pushFiles(files, phones, cb, call),
  };
  const selection = { phones: selected };
  const flow = createInstallFlow({ queue, platform, selection: () => selection.phones, now: () => 1000, call });
  return { flow, queue, asked, opened, transfers, selection };
}

describe('install flow', () => {
  it('asks for IPA files (the first dialog in Downloads), makes nothing on cancel, and installs all pairs', async () => {
    const { flow, queue, asked, opened, transfers } = setup([null, ['/p/a.ipa', '/p/bad.ipa']]);
    expect(await flow.choose('apk')).toBeNull();
    expect(queue.showQueue).toBeNull();
    const record = (await flow.choose('apk'))!;
    expect(asked[0]).toEqual({ multiple: true, title: '选择APK', filters: [{ name: 'IPA', extensions: ['ipa'] }], defaultPath: '/home/u/Downloads' });
    expect(asked[1]!.defaultPath).toBeUndefined();
    expect(opened).toEqual(['apk']);
    expect(queue.showQueue).toBe(record);
    expect(queue.queue).toEqual([]);

    await flow.start(record);
    expect(queue.queue).toEqual([record]);
    expect(record).toMatchObject({ status: 'done', total: 4, count: 4, installDone: true, showProgress: false });
    expect(record.installStatus.B).toEqual([
      { file: '/p/a.ipa', type: 1, text: '完成' },
      { file: '/p/bad.ipa', type: 99, text: '传输中断' },
    ]);
    expect(record.deviceFileDetail['u-B']).toEqual({ '/p/a.ipa': { transferOk: true }, '/p/bad.ipa': { transferOk: false } });
    // Each phone's files one after another.
    expect(transfers.filter((t) => t.includes(' A '))).toEqual(['app_install A /p/a.ipa', 'app_install A /p/bad.ipa']);
    expect(queueTexts(record, 0).progress).toBe('安装完成');
  });

  it('imports files pair by pair to the phones selected at the start', async () => {
    const { flow, queue, asked, transfers, selection } = setup([['/m/a.JPG', '/m/b.mov']]);
    const record = (await flow.choose('file'))!;
    expect(asked[0]).toEqual({ multiple: true });
    expect(record.fileList).toEqual([
      { name: 'a.JPG', path: '/m', dir: '/m/a.JPG' },
      { name: 'b.mov', path: '/m', dir: '/m/b.mov' },
    ]);
    expect(queueTexts(record, 0).title).toBe('向 2 台设备传输 2 个文件 1000');
    selection.phones = [A];
    await flow.start(record);
    expect(transfers).toEqual(['push_photo A /m/a.JPG', 'push_video A /m/b.mov']);
    expect(record).toMatchObject({ status: 'done', total: 2, count: 2 });
    expect(record.installStatus.A!.map((s) => s.text)).toEqual(['完成', '完成']);
    expect(queue.queue).toEqual([record]);
  });
});

describe('queue texts', () => {
  it.each([
    ['apk', 'waiting', '向 2 台设备安装 3 个IPA', '安装中（0/0）'],
    ['file', 'installing', '向 2 台设备传输 3 个文件 5', '传输中（0/0）'],
  ] as const)('%s %s', (type, status, title, progress) => {
    const record = newRecord(type, ['/x/1.ipa', '/x/2.ipa', '/x/3.ipa'], [A, B], 5);
    record.status = status;
    expect(queueTexts(record, 9)).toMatchObject({ title, progress });
  });

  it('counts the selection when a record has no phones, and lists a record in the queue button', () => {
    const record = newRecord('apk', ['/x/one.ipa', '/y/two.ipa'], [], new Date(2026, 0, 2, 3, 4, 5).getTime());
    expect(queueTexts(record, 7).title).toBe('向 7 台设备安装 2 个IPA');
    expect(queueSummary(record)).toEqual({
      phones: '手机：0',
      files: '文件：2',
      start: '开始时间：03:04:05',
      done: false,
      names: ['1. one.ipa', '2. two.ipa'],
    });
  });
});
