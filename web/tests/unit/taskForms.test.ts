// The task dialogs' form rules: swipe and round intervals as the user leaves them, the checks
// before an action task is created, what is submitted, and the task list's cells and search.
import { beforeAll, describe, expect, it } from 'vitest';
import {
  checkExecuteForm,
  clampSwipeTime,
  executeFormDefaults,
  executeRequest,
  matchesPhoneSearch,
  settleInterval,
  settleStartTimes,
  swipeTaskFields,
  taskCells,
  type ExecuteForm,
} from '@/automation/taskForms';
import type { RecordedAction } from '@/automation/actions';
import { loadLanguageAsync } from '@/i18n';

beforeAll(() => loadLanguageAsync('zh-CN'));

describe('automatic swipe form', () => {
  it.each([
    [[0, 5], [1, 5]],
    [[1200, null], [999, null]],
    [[8, 3], [8, 8]],
    [[null, 0], [null, 1]],
    [[2.7, 4], [2, 4]],
  ])('interval %j settles to %j', (given, want) => expect(clampSwipeTime(given)).toEqual(want));

  it('submits ms with a lone bound copied, count 0 endless, nothing without interval or phones', () => {
    expect(swipeTaskFields({ time: [null, 3], action: 'left', count: 0 }, ['A'])).toEqual({ action: 'left', time: [3000, 3000], count: Infinity, serials: ['A'] });
    expect(swipeTaskFields({ time: [2, 9], action: 'up', count: 3 }, ['A', 'B'])?.time).toEqual([2000, 9000]);
    expect(swipeTaskFields({ time: [null, null], action: 'up', count: 3 }, ['A'])).toBeNull();
    expect(swipeTaskFields({ time: [1], action: 'up', count: 3 }, [])).toBeNull();
  });
});

describe('action task form', () => {
  const now = new Date(2030, 0, 1, 12, 30, 40).getTime();
  const form = (patch: Partial<ExecuteForm>): ExecuteForm => ({ ...executeFormDefaults(), actionId: 7, ...patch });
  const ok = { now, anyBusy: false, targets: 2 };

  it.each([
    ['no action', form({ actionId: null }), ok, '请选择动作'],
    ['no count', form({ count: null }), ok, '请输入循环次数'],
    ['busy phone, no start time', form({}), { ...ok, anyBusy: true }, '请选择开始时间'],
    ['time before now', form({ startTimes: [now - 120_000] }), ok, '选择的时间不能早与 12:30'],
    ['no round interval', form({ taskInterval: [null, 5] }), ok, '请输入循环间隔'],
    ['no phone interval', form({ deviceInterval: null }), ok, '请输入设备间隔'],
    ['no phones', form({}), { ...ok, targets: 0 }, '请选择执行设备'],
    ['busy phone, scheduled', form({ startTimes: [now + 3_600_000] }), { ...ok, anyBusy: true }, null],
    ['the current minute', form({ startTimes: [now - 40_000] }), ok, null],
  ])('%s', (_name, f, c, want) => expect(checkExecuteForm(f, c)).toBe(want));

  it('round interval: a lone maximum is copied down, a minimum above the maximum sets both', () => {
    expect(settleInterval([null, 5])).toEqual([5, 5]);
    expect(settleInterval([9, 4])).toEqual([9, 9]);
    expect(settleInterval([2, null])).toEqual([2, null]);
  });

  it('start times are sorted, doubles dropped, cut to ten', () => {
    const times = Array.from({ length: 12 }, (_, i) => now + (12 - i) * 3_600_000);
    const { times: kept, cut } = settleStartTimes([...times, times[0]!]);
    expect(cut).toBe(true);
    expect(kept).toHaveLength(10);
    expect(kept).toEqual([...kept].sort((a, b) => a - b));
    expect(kept[0]).toBe(now + 3_600_000);
  });

  it('submits ms, a missing maximum as the minimum, count 0 as endless', () => {
    const action = { id: 7 } as RecordedAction;
    const r = executeRequest(form({ count: 0, taskInterval: [3, null], deviceInterval: 2 }), action, ['A']);
    expect(r).toMatchObject({ count: Infinity, taskInterval: [3000, 3000], deviceInterval: 2000, devices: ['A'], startTimes: [] });
    expect(executeRequest(form({ count: 4, taskInterval: [1, 6] }), action, ['A'])).toMatchObject({ count: 4, taskInterval: [1000, 6000] });
  });
});

describe('task list', () => {
  it('shows start, rounds, intervals and state', () => {
    const at = new Date(2030, 0, 1, 9, 5).getTime();
    const base = { count: 2, total: 5, taskInterval: [1000, 4999], deviceInterval: 2000, devices: ['A', 'B'], isFinish: false };
    expect(taskCells({ ...base, isStart: true })).toEqual({ startTime: '立即执行', count: '2/5', taskInterval: '1-4', deviceInterval: '2', devices: 2, status: '执行中' });
    expect(taskCells({ ...base, isStart: false, startTime: at, total: Infinity })).toMatchObject({ startTime: '09:05', count: '∞', status: '待执行' });
  });

  it.each([
    ['7', true],
    ['07', true],
    ['007', false],
    ['主机', true],
    ['主', false],
    ['', true],
  ])('search %j', (q, want) => expect(matchesPhoneSearch(q, [{ sort: 7, name: '主机' }, { sort: 12 }])).toBe(want));
});
