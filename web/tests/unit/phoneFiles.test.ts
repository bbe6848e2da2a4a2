// Files into phones' albums: which command a file takes, the import's pair order, the
// distribution plan (an unavailable first phone keeps its slice), one entry per path, and the
// distribution dialog's flow.
import { describe, expect, it } from 'vitest';
import { addFiles, distributeFiles, distributionPlan, mediaCommand, plannedCount, pushFiles } from '@/operations/files';
import { importEntry } from '@/operations/installQueue';
import { createDistribution } from '@/operations/distribution';
import type { Phone } from '@/operations/runner';

const phone = (serial: string, sort: number, extra: Partial<Phone> = {}): Phone => ({ serial, onlySerial: serial, sort, status: 'online', mode: 0, ...extra });

describe('media test', () => {
  it.each([
    ['/p/a.JPG', 'push_photo'],
    ['/p/a.jpeg', 'push_photo'],
    ['/p/x.Tiff', 'push_photo'],
    ['/p/b.mov', 'push_video'],
    ['/p/notes.txt', 'push_video'],
    ['/p/jpg', 'push_video'],
  ])('%s → %s', (path, command) => expect(mediaCommand(path)).toBe(command));
});

describe('import', () => {
  it('sends a.JPG then b.mov to two phones one pair at a time, reporting each', async () => {
    const calls: string[] = [];
    let running = 0;
    const reports: unknown[] = [];
    await pushFiles([importEntry('/p/a.JPG'), importEntry('/p/b.mov')], [phone('P1', 1), phone('P2', 2)], (r) => reports.push([r.msg, r.count, r.total]), async (command, args) => {
      running++;
      expect(running).toBe(1);
      calls.push(`${command} ${args.path} ${args.serial}`);
      await Promise.resolve();
      running--;
      return null;
    });
    expect(calls).toEqual(['push_photo /p/a.JPG P1', 'push_photo /p/a.JPG P2', 'push_video /p/b.mov P1', 'push_video /p/b.mov P2']);
    expect(reports).toEqual([['OK', 1, 4], ['OK', 2, 4], ['OK', 3, 4], ['OK', 4, 4]]);
  });

  it('splits a chosen path at its last "/" and keeps one entry per path', () => {
    expect(importEntry('/home/u/a b.png')).toEqual({ name: 'a b.png', path: '/home/u', dir: '/home/u/a b.png' });
    expect(addFiles([], ['/x/1', '/x/2', '/x/1']).map((f) => f.dir)).toEqual(['/x/1', '/x/2']);
  });
});

describe('distribution', () => {
  const files = [1, 2, 3, 4, 5].map((i) => importEntry(`/f/${i}.png`));

  it('deals two files per phone in number order; the fifth is not sent', async () => {
    const plan = distributionPlan(files, [phone('P1', 1), phone('P2', 2)], 2);
    expect(plan.map((e) => e.files.map((f) => f.name))).toEqual([['1.png', '2.png'], ['3.png', '4.png']]);
    expect(plannedCount(plan)).toBe(4);
    const sent: string[] = [];
    await distributeFiles(plan, { before: () => {}, handler: () => {} }, async (_c, a) => void sent.push(`${a.serial}:${a.path}`));
    expect(sent.sort()).toEqual(['P1:/f/1.png', 'P1:/f/2.png', 'P2:/f/3.png', 'P2:/f/4.png']);
  });

  it('skips an unavailable first phone without moving its slice to the next one', async () => {
    const plan = distributionPlan(files, [phone('P1', 1, { status: 'offline' }), phone('P2', 2)], 2);
    expect(plannedCount(plan)).toBe(2);
    const sent: string[] = [];
    const handled: unknown[] = [];
    await distributeFiles(plan, { before: () => {}, handler: (r) => handled.push([r.msg, r.total]) }, async (_c, a) => {
      sent.push(`${a.serial}:${a.path}`);
      return a.path === '/f/4.png' ? 'adb error: closed' : undefined;
    });
    expect(sent).toEqual(['P2:/f/3.png', 'P2:/f/4.png']);
    expect(handled).toEqual([['OK', 2], ['adb error: closed', 2]]);
  });
});

describe('distribution dialog flow', () => {
  const phones = [phone('P1', 1), phone('P2', 2)];
  const dialogReplies = (...replies: unknown[]) => async (command: string) => {
    expect(command).toBe('plugin:dialog|open');
    return replies.shift() ?? null;
  };

  it('a cancelled first dialog adds nothing and tells the dialog to close', async () => {
    const d = createDistribution({ phones: () => phones, distribute: async () => {}, call: dialogReplies(null) });
    expect(await d.add()).toBe(false);
    expect(d.files.value).toEqual([]);
    expect(d.planned.value).toBe(0);
  });

  it('five files two per phone: plans four, marks each answer, ends sending when all are in', async () => {
    const sent: string[] = [];
    let finish!: () => void;
    const d = createDistribution({
      phones: () => phones,
      call: dialogReplies(['/f/1.png', '/f/2.png', '/f/3.mov', '/f/4.png', '/f/5.png'], ['/f/1.png']),
      distribute: (plan, hooks) =>
        new Promise<void>((resolve) => {
          finish = resolve;
          for (const e of plan)
            for (const file of e.files) {
              hooks.before({ device: e.device, file });
              sent.push(`${e.device.serial} ${file.name}`);
            }
          hooks.handler({ msg: 'OK', params: plan[0]!.files[0]! });
          hooks.handler({ msg: 'error', params: plan[0]!.files[1]! });
        }),
    });
    await d.add();
    d.setPerPhone(2);
    expect(d.planned.value).toBe(4);
    // The same file again keeps one entry.
    await d.add();
    expect(d.files.value).toHaveLength(5);
    const run = d.send();
    expect(sent).toEqual(['P1 1.png', 'P1 2.png', 'P2 3.mov', 'P2 4.png']);
    expect(d.sending.value).toBe(true);
    expect(d.files.value.map((f) => [f.loading, f.done, f.failMsg])).toEqual([
      [false, true, ''],
      [false, false, '传输失败'],
      [true, false, ''],
      [true, false, ''],
      [false, false, ''],
    ]);
    // Deleting and reordering wait for the run.
    d.remove(0);
    d.move(0, 1);
    expect(d.files.value[0]!.name).toBe('1.png');
    finish();
    await run;
    expect(d.sending.value).toBe(false);
    // A change of the plan clears the run marks.
    d.setPerPhone(1);
    expect(d.files.value.some((f) => f.done || f.fail || f.loading)).toBe(false);
  });
});
