// The account and notice screens in the real program against service-sim: sign in through the
// dialog, the token check after a reload, a pushed invalid-token line signing the user out, sign
// out; notices whose hostile HTML shows inert, read marks that survive a reload, and a pushed
// notice raising the bell's badge without a request; registering with the emailed code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signIn, signedInEventStream, withServicePage } from './service_sim.mjs';
import { eventually } from './wall.mjs';
import { pageReady } from './page.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const waitFor = (what, condition, timeout = 20000) => eventually(what, condition, timeout);

test('sign-in, token check, pushed sign-out and sign-out through the account screens', () =>
  withServicePage(async ({ page, sim }) => {
    await page.evaluate(() => {
      window.__heard = [];
      window.tools.emitter.on('loginSuccess', () => window.__heard.push('loginSuccess'));
    });

    // A wrong password: the dialog stays, nobody is signed in.
    await page.locator('[data-testid="user-area-account"]').click();
    const form = page.locator('[data-testid="account-form"][data-mode="login"]');
    await form.locator('input[name="email"]').fill(sim.demo.user);
    await form.locator('input[name="password"]').fill('wrong-password');
    await form.locator('[data-testid="account-submit"]').click();
    await waitFor('the refused sign-in reached the service', async () => (await sim.requests('/clientLogin')).length === 1);
    await sleep(500);
    assert.equal(await form.isVisible(), true);
    assert.equal(await page.evaluate(() => window.storage.useUserStore.isLogin), false);
    await page.locator('.movable-dialog[data-position-key="login"] .movable-dialog__close').click();

    // The demo account (its address typed with blanks around it): signed in, announced, the
    // address in the account area, the password nowhere in page storage.
    await signIn(page, sim, ` ${sim.demo.user} `);
    assert.equal(await page.locator('[data-testid="user-area"]').innerText().then((s) => s.includes(sim.demo.user)), true);
    assert.deepEqual(await page.evaluate(() => window.__heard), ['loginSuccess']);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!stored.includes(sim.demo.password), 'the password is not in local storage');
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('user:QBRTN4K2PX')));
    assert.equal(kept.user.email, sim.demo.user);
    assert.equal(kept.user.token, undefined);

    // The account page shows the account.
    await page.locator('[data-testid="sidebar-account"]').click();
    assert.equal(await page.locator('[data-testid="account-email"]').innerText(), sim.demo.user);
    await page.locator('[data-testid="sidebar-account"]').click();
    await page.locator('[data-testid="account-page"]').waitFor({ state: 'detached' });

    // After a reload the session is checked and still valid.
    const checksBefore = (await sim.requests('/checkClientToken')).length;
    await page.reload();
    await pageReady(page);
    await waitFor('the token check after the reload', async () => (await sim.requests('/checkClientToken')).length > checksBefore);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.storage.useUserStore.isLogin), true);

    // A pushed invalid-token line signs the user out.
    await signedInEventStream(sim, waitFor);
    await sim.control({ cmd: 'push_event', chunk: 'data:无效token\n\n' });
    await waitFor('signed out by the pushed line', () => page.evaluate(() => !window.storage.useUserStore.isLogin));

    // Sign in again and out through the icon: the sign-in dialog opens.
    await signIn(page, sim, ` ${sim.demo.user} `);
    await page.locator('[data-testid="sign-out"]').click();
    await page.locator('[data-testid="account-form"][data-mode="login"]').waitFor();
    assert.equal(await page.evaluate(() => window.storage.useUserStore.isLogin), false);
    assert.equal(await page.locator('[data-testid="sign-out"]').count(), 0);
  }));

test('notices show sanitised, keep their read marks, and a pushed notice raises the badge', () =>
  withServicePage(async ({ page, sim }) => {
    await signIn(page, sim, ` ${sim.demo.user} `);

    // The version check (5 s after the program started) reports no update: the forced notice
    // opens by itself, once, when the page heard the check after signing in. Either way it is the
    // hostile one, shown sanitised.
    await waitFor('the version check answered', async () => (await sim.requests('/api/check/version')).length > 0);
    await sleep(1500);
    const badge = page.locator('[data-testid="notices-badge"]');
    const detail = page.locator('[data-testid="notice-detail"]');
    await page.locator('[data-testid="sidebar-notices"]').click();
    const item = page.locator('[data-testid="notice-item"][data-notice-id="30112026-12-15 09:30:00"]');
    await item.waitFor();
    // The list line is plain text: no markup, no script text.
    const line = await item.locator('.notice-item__text').innerText();
    assert.ok(line.includes('维护') && !line.includes('<') && !line.includes('__hostile'), line);
    if (!(await detail.isVisible())) {
      assert.equal(await badge.innerText(), '3');
      await item.click();
    }
    await detail.waitFor();
    const html = await detail.locator('.notice-detail__content').innerHTML();
    assert.ok(!/<script|onerror|javascript:/i.test(html), html);
    assert.match(html, /<a href="https:\/\/www\.vantrel\.test\/notice\/301" target="_blank" rel="noopener noreferrer">/);
    // The hostile image had time to fail loading.
    await sleep(1000);
    assert.equal(await page.evaluate(() => window.__hostile), undefined);
    assert.equal(await badge.innerText(), '2');

    // A notice whose other bits would run on a click or on load: still inert.
    await page.locator('.movable-dialog[data-position-key="notionsDetail"] .movable-dialog__close').click();
    await page.locator('[data-testid="notice-item"][data-notice-id="30222026-12-10 14:00:00"]').click();
    const other = await detail.locator('.notice-detail__content').innerHTML();
    assert.ok(!/onclick|data-track|<iframe|<svg/i.test(other), other);
    await detail.locator('.notice-detail__content div').click();
    assert.equal(await page.evaluate(() => window.__hostile), undefined);
    assert.equal(await badge.innerText(), '1');

    // The read marks survive a reload.
    await page.reload();
    await pageReady(page);
    await page.locator('[data-testid="sidebar-notices"]').click();
    await waitFor('three notices after the reload', async () => (await page.locator('[data-testid="notice-item"]').count()) === 3);
    assert.equal(await page.locator('[data-testid="notice-item"].unread').count(), 1);
    assert.equal(await badge.innerText(), '1');
    await page.locator('[data-testid="sidebar-notices"]').click();
    await page.locator('[data-testid="notices-drawer"]').waitFor({ state: 'detached' });

    // A pushed notice while the drawer is closed: one more on the badge, no request.
    const loads = (await sim.requests('/queryClientNotice')).length;
    await signedInEventStream(sim, waitFor);
    await sim.control({
      cmd: 'add_notice',
      notice: { SourceId: 304, SourceType: 2, NoticeTime: '2026-12-16 10:00:00', Title: '新通知', Content: '<p>新</p>', IsForce: 0 },
    });
    await waitFor('the pushed notice counted', async () => (await badge.innerText()) === '2');
    assert.equal((await sim.requests('/queryClientNotice')).length, loads);
    // Opening the drawer loads it: four notices, two unread.
    await page.locator('[data-testid="sidebar-notices"]').click();
    await waitFor('four notices in the drawer', async () => (await page.locator('[data-testid="notice-item"]').count()) === 4);
    assert.equal(await badge.innerText(), '2');
    assert.equal(await page.locator('[data-testid="notice-item"].unread').count(), 2);
  }));

test('registering with the emailed code signs in by itself', () =>
  withServicePage(async ({ page, sim }) => {
    await page.locator('[data-testid="user-area-account"]').click();
    await page.locator('[data-testid="to-register"]').click();
    const form = page.locator('[data-testid="account-form"][data-mode="register"]');
    await form.waitFor();
    await form.locator('input[name="email"]').fill('new.user@vantrel.test');
    await form.locator('[data-testid="ask-code"]').click();
    await waitFor('the code sent', async () => (await sim.requests('/sendVerifyCode')).length === 1);
    // The countdown runs: the button is disabled and shows the seconds.
    await waitFor('the countdown', async () => /秒$/.test(await form.locator('[data-testid="ask-code"]').innerText()));
    assert.equal(await form.locator('[data-testid="ask-code"]').isDisabled(), true);
    await form.locator('input[name="code"]').fill(sim.demo.code);
    await form.locator('input[name="password"]').fill('new-secret-1');
    await form.locator('input[name="repeat"]').fill('new-secret-2');
    await form.locator('[data-testid="account-submit"]').click();
    await form.locator('.account-form__error', { hasText: '两次输入密码不一致' }).waitFor();
    assert.equal((await sim.requests('/clientRegister')).length, 0);
    await form.locator('input[name="repeat"]').fill('new-secret-1');
    await form.locator('[data-testid="account-submit"]').click();
    await page.locator('[data-testid="sign-out"]').waitFor({ timeout: 20000 });
    assert.ok((await page.locator('[data-testid="user-area"]').innerText()).includes('new.user@vantrel.test'));
    assert.equal(await form.count(), 0);
  }));
