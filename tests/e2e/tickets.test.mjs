// The ticket desk in the real program against service-sim: a complaint with two uploaded
// screenshots and its sanitised promise, a reply to a nested reply (which sends its parent's
// parent_id), closing and reopening, and pushed replies of the person in charge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signIn, signedInEventStream, withServicePage } from './service_sim.mjs';
import { eventually } from './wall.mjs';

const json = (v) => (typeof v === 'string' ? JSON.parse(v) : v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const waitFor = (what, condition, timeout = 20000) => eventually(what, condition, timeout);

// A 1×1 PNG; the second differs in one byte of its name so both count as separate files.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

test('a complaint with screenshots, a nested reply, close and reopen, and pushed replies', () =>
  withServicePage(async ({ page, sim, run }) => {
    await signIn(page, sim);

    // File a complaint with two screenshots.
    await page.locator('[data-testid="sidebar-tickets"]').click();
    await page.locator('[data-testid="file-complaint"]').click();
    const ticketForm = page.locator('[data-testid="ticket-form"]');
    assert.equal(await ticketForm.locator('[data-testid="ticket-submit"]').isDisabled(), true);
    await ticketForm.locator('textarea[name="content"]').fill('客服回复太慢');
    await ticketForm.locator('[data-testid="screenshot-input"]').setInputFiles([
      { name: 'one.png', mimeType: 'image/png', buffer: png },
      { name: 'two.png', mimeType: 'image/png', buffer: png },
    ]);
    await waitFor('two screenshots uploaded', async () => (await sim.requests('/uploadTicketImage')).length === 2);
    await waitFor('no spinner left', async () => (await ticketForm.locator('.shots__spinner').count()) === 0);
    await ticketForm.locator('[data-testid="ticket-submit"]').click();
    const result = page.locator('[data-testid="ticket-result"]');
    await result.waitFor();
    const promise = await result.locator('.desk-result__promise').innerHTML();
    assert.ok(!/<script|onerror|javascript:/i.test(promise), promise);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.__hostile), undefined);

    // The new ticket is listed first with its two screenshots.
    await result.locator('.desk-link').click();
    const mine = page.locator('[data-testid="my-tickets-dialog"]');
    await mine.locator('[data-testid="ticket-item"]').first().waitFor();
    const firstId = Number(await mine.locator('[data-testid="ticket-item"]').first().getAttribute('data-ticket-id'));
    assert.ok(firstId > 12, String(firstId));
    await waitFor('the new ticket shows its screenshots', async () => (await mine.locator('.desk-detail__img').count()) === 2);
    const list = await run.call('tp_common_request', { api: '/myTicketList', params: { page_num: 1, page_size: 20 } });
    const filed = json(list.value).data.list.find((x) => x.ticket_id === firstId);
    assert.equal(JSON.parse(filed.images).length, 2);

    // Ticket 11: reply to the nested reply 902 (under 901).
    await mine.locator('[data-testid="ticket-item"][data-ticket-id="11"]').click();
    const nested = mine.locator('[data-testid="reply"][data-reply-id="902"]');
    await nested.waitFor();
    // Reply texts are text: the image markup in 902 shows as characters.
    assert.match(await nested.locator('.desk-reply__text').innerText(), /<img src=x onerror=/);
    await nested.hover();
    await nested.locator('[data-testid="reply-to"]').click();
    await mine.locator('[data-testid="reply-target"]').waitFor();
    await mine.locator('textarea[name="reply"]').fill('  谢谢  ');
    await mine.locator('[data-testid="reply-send"]').click();
    await waitFor('the reply listed', async () => (await mine.locator('[data-testid="reply"]').count()) === 4);
    const replies = await run.call('tp_common_request', { api: '/ticketReplyList', params: { ticket_id: 11 } });
    const sent = json(replies.value).data.list.at(-1);
    assert.deepEqual([sent.parent_id, sent.reply_to_id, sent.content], [901, 902, '谢谢']);

    // Close, then reopen.
    const detail = mine.locator('[data-testid="ticket-detail"]');
    await mine.locator('[data-testid="close-ticket"]').click();
    await waitFor('closed', async () => (await detail.getAttribute('data-status')) === '2');
    await mine.locator('[data-testid="reopen-ticket"]').click();
    await waitFor('reopened', async () => (await detail.getAttribute('data-status')) === '0');

    // The person in charge answers the selected ticket: it reloads; another ticket counts up.
    await signedInEventStream(sim, waitFor);
    await sim.control({ cmd: 'staff_reply', ticket_id: 11, content: '已处理', reply_to: 0 });
    await waitFor('the pushed reply shown', async () => (await mine.locator('[data-testid="reply"]').count()) === 5);
    await sim.control({ cmd: 'staff_reply', ticket_id: firstId, content: '收到', reply_to: 0 });
    const other = mine.locator(`[data-testid="ticket-item"][data-ticket-id="${firstId}"] [data-testid="ticket-unread"]`);
    await waitFor('the other ticket counted', async () => (await other.count()) === 1 && (await other.innerText()) === '1');

    // Closing the dialog: the side bar's count comes from the service (the one unread reply).
    // (The count asked on closing answers first: a push before its reply would be overwritten by
    // the service's older count, as the last reply wins.)
    const asked = (await sim.requests('/ticketUnreadCount')).length;
    await page.locator('.movable-dialog[data-position-key="myFeedback"] .movable-dialog__close').click();
    await waitFor('the count asked again', async () => (await sim.requests('/ticketUnreadCount')).length > asked);
    const badge = page.locator('[data-testid="tickets-badge"]');
    await waitFor('the side bar counts one', async () => (await badge.count()) === 1 && (await badge.innerText()) === '1');
    await sleep(500);
    await sim.control({ cmd: 'staff_reply', ticket_id: firstId, content: '还在处理', reply_to: 0 });
    await waitFor('a pushed reply counts up', async () => (await badge.innerText()) === '2');
  }));
