import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick, reactive } from 'vue';
import { fakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import { commonRequest } from '@/services/commonRequest';
import { badgeText, createSystemNotion, noticeTimeText, onClientNotice, startNotices, type Notice } from '@/page/notices';
import { ui } from '@/page/ui';
import { loadLanguageAsync } from '@/i18n';

describe('the service request function', () => {
  beforeEach(() => localStorage.clear());

  it('answers the reply at 100000, else shows the message (translated when Latin) and fails with the reply', async () => {
    const replies: unknown[] = [
      JSON.stringify({ code: 100000, data: [1] }),
      { code: 100401, msg: '无效token' },
      { code: 100001, msg: 'common.exportSuccess' },
      'HTTP POST 请求失败',
    ];
    const fake = fakeTransport({ tp_common_request: () => replies.shift() });
    setTransport(fake);
    await loadLanguageAsync('zh-CN');
    const error = vi.spyOn(ui.message, 'error').mockImplementation(() => ({}) as never);
    await expect(commonRequest('/queryClientNotice')).resolves.toEqual({ code: 100000, data: [1] });
    expect(fake.callsOf('tp_common_request')).toEqual([{ api: '/queryClientNotice', params: {} }]);
    await expect(commonRequest('/a', { x: 1 })).rejects.toEqual({ code: 100401, msg: '无效token' });
    await expect(commonRequest('/b')).rejects.toEqual({ code: 100001, msg: 'common.exportSuccess' });
    await expect(commonRequest('/c')).rejects.toBe('HTTP POST 请求失败');
    expect(error.mock.calls.map((c) => c[0])).toEqual(['无效token', '导出成功']);
  });

  it('logs every request while "commonRequestLog" is on', async () => {
    localStorage.setItem('commonRequestLog', 'true');
    setTransport(fakeTransport({ tp_common_request: () => ({ code: 100000 }) }));
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    await commonRequest('/x', { a: 1 });
    expect(log).toHaveBeenCalledWith('commonRequest', '/x', { a: 1 });
  });
});

const notice = (id: number, time: string, extra: Partial<Notice> = {}) => ({
  SourceId: id,
  SourceType: 1,
  NoticeTime: time,
  Title: `n${id}`,
  Content: '<p>x</p>',
  IsForce: 0,
  ...extra,
});

describe('notices', () => {
  let data: unknown[];
  let fail: boolean;
  const request = vi.fn(async () => {
    if (fail) throw { code: 100001, msg: 'down' };
    return { code: 100000, data };
  });
  let active: Notice | null;
  const make = () => createSystemNotion({ request, activate: (n) => (active = n) });

  beforeEach(() => {
    localStorage.clear();
    request.mockClear();
    data = [];
    fail = false;
    active = null;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it('orders newest first, derives ids, and lets equal ids share one read mark that persists', async () => {
    data = [notice(1, '2026-11-01 08:00:00'), notice(2, '2026-12-01 08:00:00'), notice(1, '2026-11-01 08:00:00', { Title: 'copy' })];
    const n = make();
    await n.getNotionData();
    expect(request).toHaveBeenCalledWith('/queryClientNotice', {}, { path: 'tp_common_request' });
    expect(n.notionList.map((x) => x.id)).toEqual(['212026-12-01 08:00:00', '112026-11-01 08:00:00', '112026-11-01 08:00:00']);
    n.open(n.notionList[1]);
    expect(active?.Title).toBe('n1');
    expect(n.notionList.map((x) => x.isRead)).toEqual([false, true, true]);
    expect(n.notReadList).toHaveLength(1);
    await nextTick();
    expect(JSON.parse(localStorage.getItem('notionsReadList')!)).toEqual({ '112026-11-01 08:00:00': true });

    // A new page run reads the marks back.
    const again = make();
    await again.getNotionData();
    expect(again.notReadList.map((x) => x.SourceId)).toEqual([2]);
  });

  it('marking all read with nothing loaded keeps the older marks', async () => {
    localStorage.setItem('notionsReadList', JSON.stringify({ old: true }));
    const n = make();
    n.markAllRead();
    await nextTick();
    expect(n.readList).toEqual({ old: true });
    data = [notice(3, '2026-12-02 08:00:00')];
    await n.getNotionData();
    n.markAllRead();
    expect(n.readList).toEqual({ old: true, '312026-12-02 08:00:00': true });
  });

  it.each([
    ['the newest unread forced one opens', [notice(1, '2026-12-01 08:00:00', { IsForce: 1 }), notice(2, '2026-12-05 08:00:00', { IsForce: 1 })], 2],
    ['no forced one: nothing opens', [notice(1, '2026-12-01 08:00:00')], null],
  ])('forced opening happens once per run: %s', async (_name, list, opened) => {
    data = list;
    const n = make();
    await n.getNotionData(false);
    expect(active).toBeNull();
    await n.getNotionData(true);
    expect(active?.SourceId ?? null).toBe(opened);
    if (active) expect(active.isRead).toBe(true);
    active = null;
    data = [...list, notice(9, '2026-12-09 08:00:00', { IsForce: 1 })];
    await n.getNotionData(true);
    expect(active).toBeNull();
  });

  it('a failed load leaves the list and the loading flag as they were', async () => {
    data = [notice(1, '2026-12-01 08:00:00')];
    const n = make();
    await n.getNotionData();
    n.newNotionCount = 2;
    fail = true;
    await n.getNotionData(true);
    expect(n.notionList).toHaveLength(1);
    expect(n.loading).toBe(false);
    expect(n.newNotionCount).toBe(2);
    fail = false;
    data = { not: 'a list' } as never;
    await n.getNotionData();
    expect(n.notionList).toEqual([]);
  });

  it('client_notice counts up while the drawer is closed and reloads while it is open; opening resets the count', async () => {
    vi.useFakeTimers();
    const state = reactive({ notion: false, notionActive: null as unknown });
    const user = reactive({ isLogin: true });
    let logout: () => unknown = () => {};
    const scope = effectScope();
    const n = scope.run(() => startNotices(state, user, (l) => (logout = l), request))!;
    onClientNotice(n, state.notion);
    onClientNotice(n, state.notion);
    expect(request).not.toHaveBeenCalled();
    data = [notice(1, '2026-12-01 08:00:00'), notice(2, '2026-12-02 08:00:00')];
    expect(n.badge).toBe(2);
    state.notion = true;
    await vi.waitFor(() => expect(request).toHaveBeenCalledTimes(1));
    await vi.waitFor(() => expect(n.newNotionCount).toBe(0));
    expect(n.badge).toBe(2);
    onClientNotice(n, state.notion);
    expect(request).toHaveBeenCalledTimes(2);

    // Signed in at start is no change; a later sign-in loads; signing out closes the detail.
    user.isLogin = false;
    await vi.advanceTimersByTimeAsync(1000);
    user.isLogin = true;
    await vi.waitFor(() => expect(request).toHaveBeenCalledTimes(3));
    state.notionActive = n.notionList[0];
    logout();
    expect(state.notionActive).toBeNull();
    scope.stop();
  });

  it.each([
    [0, '0'],
    [9, '9'],
    [10, '9+'],
  ])('badge %i shows %s', (count, text) => expect(badgeText(count)).toBe(text));

  it.each([
    ['2026-12-01 08:05:09', '2026-12-01 08:05'],
    ['2026-1-2 8:05', '2026-01-02 08:05'],
    ['soon', 'soon'],
  ])('time %s shows %s', (time, text) => expect(noticeTimeText(time)).toBe(text));
});
