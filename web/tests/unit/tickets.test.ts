import { beforeEach, describe, expect, it, vi } from 'vitest';
import { loadLanguageAsync } from '@/i18n';
import {
  createTicketDesk,
  imageList,
  pickScreenshots,
  replyParams,
  replyTree,
  senderName,
  sortTickets,
  suggestionFailure,
  suggestionTemplate,
  ticketTitleKey,
  toTicket,
  type Reply,
} from '@/page/tickets';

beforeEach(() => loadLanguageAsync('zh-CN'));

const reply = (id: number, parent_id = 0, extra: Partial<Reply> = {}): Reply => ({
  id,
  parent_id,
  reply_to_id: 0,
  sender_type: 2,
  sender_name: '',
  content: `r${id}`,
  images: [],
  create_time: '',
  reply_prefix: '',
  children: [],
  ...extra,
});

describe('ticket records', () => {
  it.each([
    [1, 1, 'feedback.complaint'],
    [1, 2, 'feedback.serviceQuality'],
    [1, 3, 'feedback.otherComplaint'],
    [1, 9, 'feedback.complaint'],
    [2, 1, 'feedback.optimizeExistingTitle'],
    [2, 2, 'feedback.addFeature'],
    [2, 3, 'feedback.otherSuggest'],
    [2, 0, 'feedback.suggest'],
  ])('type %i category %i is titled %s', (type, category, key) => {
    expect(ticketTitleKey(type, category)).toBe(key);
  });

  it.each([
    ['["https://a/1.png","https://a/2.png"]', ['https://a/1.png', 'https://a/2.png']],
    [['https://a/1.png'], []],
    ['[broken', []],
    [null, []],
  ])('images %j read as %j', (value, list) => {
    expect(imageList(value)).toEqual(list);
  });

  it('takes id for a missing ticket_id, and names senders', () => {
    expect(toTicket({ id: 7, images: 'x' })).toMatchObject({ ticket_id: 7, images: [], status: 0 });
    expect([senderName({ sender_type: 1, sender_name: 'x' }), senderName({ sender_type: 2, sender_name: '' }), senderName({ sender_type: 2, sender_name: '阿澜' })]).toEqual([
      '您',
      '负责人',
      '阿澜',
    ]);
  });

  it('sorts open tickets first, newest change first', () => {
    const list = [
      toTicket({ ticket_id: 1, status: 2, update_time: '2026-12-16 10:00:00' }),
      toTicket({ ticket_id: 2, status: 0, create_time: '2026-12-01 10:00:00' }),
      toTicket({ ticket_id: 3, status: 1, update_time: '2026-12-10 10:00:00' }),
    ];
    expect(sortTickets(list).map((x) => x.ticket_id)).toEqual([3, 2, 1]);
  });
});

describe('replies', () => {
  it('builds the tree in list order; a parent outside the list leaves the reply on top', () => {
    const top = replyTree([reply(901), reply(902, 901), reply(903, 901), reply(904, 555)]);
    expect(top.map((r) => r.id)).toEqual([901, 904]);
    expect(top[0]!.children.map((r) => r.id)).toEqual([902, 903]);
  });

  it.each([
    ['no target', null, { parent_id: 0, reply_to_id: 0 }],
    ['a top-level reply', reply(901), { parent_id: 901, reply_to_id: 901 }],
    ['a nested reply sends its parent', reply(902, 901), { parent_id: 901, reply_to_id: 902 }],
  ])('replying to %s', (_name, target, ids) => {
    expect(replyParams(11, target, '  thanks \n', ['u1'])).toEqual({ ticket_id: 11, ...ids, content: 'thanks', images: '["u1"]' });
  });
});

describe('screenshots and the suggestion form', () => {
  const file = (name: string, size = 1000) => ({ name, size, type: 'image/png' });
  const limits = { count: 3, megabytes: 2 };

  it.each([
    ['the same file twice is added once, silently', [file('a')], [file('a'), file('b')], ['b'], []],
    ['5 picked with 1 in the list adds 2', [file('a')], ['b', 'c', 'd', 'e', 'f'].map((n) => file(n)), ['b', 'c'], ['最多上传3张图片']],
    ['over 2 MB is dropped', [], [file('big', 2 * 1024 * 1024 + 1), file('ok')], ['ok'], ['单张图片不能超过2MB']],
  ])('%s', (_name, have, picked, accepted, messages) => {
    const out = pickScreenshots(have, picked, limits);
    expect(out.accepted.map((f) => f.name)).toEqual(accepted);
    expect(out.messages).toEqual(messages);
  });

  it('refuses the untouched template; one more character passes', () => {
    const template = suggestionTemplate(1);
    expect(template).toBe('功能名称：\n\n建议内容：\n\n使用场景：\n\n');
    expect(suggestionFailure(template, 1)).toBe('请在模板里补充具体的建议内容');
    expect(suggestionFailure(`${template}x`, 1)).toBeUndefined();
    expect(suggestionFailure('  ', 3)).toBe('请描述您的建议');
  });
});

describe('the desk', () => {
  function fakeDesk(answers: Record<string, unknown>) {
    const calls: [string, Record<string, unknown>][] = [];
    const request = vi.fn(async (api: string, params: Record<string, unknown> = {}) => {
      calls.push([api, params]);
      const answer = answers[api];
      if (answer instanceof Error) throw { code: 100401, msg: answer.message };
      return { code: 100000, data: typeof answer === 'function' ? answer(params) : answer };
    });
    return { desk: createTicketDesk(request), calls };
  }

  it('counts unread replies: a pushed reply for the open ticket reloads it, others count up, reading clears', async () => {
    const { desk, calls } = fakeDesk({
      '/ticketUnreadCount': { unread_count: 2 },
      '/myTicketList': {
        list: [
          { ticket_id: 11, status: 1, unread_reply_count: 2, update_time: '2026-12-16 10:00:00' },
          { ticket_id: 12, status: 2, update_time: '2026-12-17 10:00:00' },
        ],
      },
      '/ticketReplyList': { list: [{ reply_id: 901 }, { id: 902, parent_id: 901 }], status: 1 },
    });
    await desk.refreshUnread(false);
    expect(calls).toEqual([]);
    await desk.refreshUnread(true);
    expect(desk.unread).toBe(2);
    await desk.loadTickets();
    // The open ticket is selected first; reading it takes its two replies off the count.
    expect(desk.selected?.ticket_id).toBe(11);
    expect(desk.unread).toBe(0);
    await vi.waitFor(() => expect(desk.replies.map((r) => r.id)).toEqual([901]));

    expect(desk.onTicketReply({ ticket_id: 11 })).toBe(true);
    expect(desk.unread).toBe(0);
    expect(desk.onTicketReply('{"ticket_id":12}')).toBe(false);
    expect([desk.unread, desk.tickets[1]!.unread_reply_count]).toEqual([1, 1]);
    // A ticket that is not in the list changes no ticket's count.
    desk.onTicketReply({ ticket_id: 99 });
    expect(desk.tickets.map((x) => x.unread_reply_count)).toEqual([0, 1]);
    expect(desk.unread).toBe(2);
  });

  it('a failed list load empties the list; a failed reply load keeps the replies', async () => {
    const answers: Record<string, unknown> = {
      '/myTicketList': { list: [{ ticket_id: 11 }] },
      '/ticketReplyList': { list: [{ id: 1 }] },
    };
    const { desk } = fakeDesk(answers);
    await desk.loadTickets();
    await vi.waitFor(() => expect(desk.replies).toHaveLength(1));
    answers['/ticketReplyList'] = new Error('boom');
    await desk.loadReplies(desk.selected!);
    expect(desk.replies).toHaveLength(1);
    answers['/myTicketList'] = new Error('无效token');
    await desk.loadTickets();
    expect([desk.tickets, desk.selected]).toEqual([[], null]);
  });

  it('files, closes and reopens through the service', async () => {
    const { desk, calls } = fakeDesk({
      '/createTicket': { promise_content: '<p>30分钟</p>' },
      '/myTicketList': { list: [{ ticket_id: 11, ticket_type: 1, status: 1 }] },
      '/ticketReplyList': { list: [] },
      '/closeTicket': null,
      '/reopenTicket': null,
    });
    expect(await desk.create(1, 2, '慢', ['u1', 'u2'])).toBe('<p>30分钟</p>');
    expect(calls[0]).toEqual(['/createTicket', { ticket_type: 1, category: 2, content: '慢', images: '["u1","u2"]' }]);
    await desk.loadTickets();
    expect(await desk.close()).toBe(true);
    expect(calls.some(([api, p]) => api === '/closeTicket' && p.ticket_id === 11)).toBe(true);
    expect(await desk.reopen()).toBe(true);
    expect(calls.some(([api]) => api === '/reopenTicket')).toBe(true);
  });
});
