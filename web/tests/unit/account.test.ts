import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { loadLanguageAsync } from '@/i18n';
import { fakeTransport, type FakeTransport } from '@/native/fake';
import { setTransport } from '@/native/transport';
import {
  addressCheck,
  bindButtonEnabled,
  busyFlag,
  checkCodeForm,
  checkLoginForm,
  checkToken,
  groupFours,
  phoneFailure,
  phoneInput,
  rememberedPassword,
  register,
  resetPassword,
  signIn,
  signOut,
  useCountdown,
} from '@/page/account';
import { ui } from '@/page/ui';
import { pageBus } from '@/utils/emitter';

const long = (n: number) => `${'a'.repeat(n - 'x@b.cn'.length + 1)}@b.cn`; // n characters

describe('account form rules', () => {
  beforeEach(() => loadLanguageAsync('zh-CN'));

  it.each([
    ['', 64, '不能为空'],
    ['@a.cn', 64, '格式不正确'],
    ['.a@b.cn', 64, '格式不正确'],
    ['a@b.cn1', 64, '格式不正确'],
    ['a b@c.cn', 64, '不允许输入非法字符'],
    ['a+b@c.cn', 64, '不允许输入非法字符'],
    [long(33), 32, '长度不能超过32个字符'],
    [long(33), 64, undefined],
    ['A.b-c_d@e.cn', 32, undefined],
  ])('address %j with limit %i: %j', (value, limit, message) => {
    expect(addressCheck(value, limit)).toBe(message);
  });

  it.each([
    [{ email: '', password: '' }, { email: '请输入邮箱地址', password: '请输入密码' }],
    [{ email: 'nope', password: '12345' }, { email: '请输入正确的邮箱地址', password: '密码长度不能小于6位' }],
    [{ email: long(33), password: 'x'.repeat(33) }, { password: '密码长度不能大于32位' }],
    [{ email: 'a@b.cn', password: '123456' }, {}],
  ])('sign-in form %j', (form, failures) => {
    expect(checkLoginForm(form)).toEqual(failures);
  });

  it.each([
    [{ email: long(33), code: '123', password: '123456', repeat: '123456' }, ['email', 'code']],
    [{ email: 'a@b.cn', code: '12345', password: '123456', repeat: '123457' }, ['code', 'repeat']],
    [{ email: 'a@b.cn', code: '1234', password: '123456', repeat: '123456' }, []],
    [{ email: 'a@b.cn', code: '', password: '', repeat: '' }, ['code', 'password', 'repeat']],
  ])('register and reset form %j fails on %j', (form, fields) => {
    expect(Object.keys(checkCodeForm(form))).toEqual(fields);
  });
});

describe('countdown and busy flags', () => {
  afterEach(() => vi.useRealTimers());

  it('counts from 59 at once to the start again, ignoring starts while running', () => {
    vi.useFakeTimers();
    const c = useCountdown(3);
    expect(c.label.value).toBe('获取验证码');
    c.start();
    expect([c.count.value, c.running.value, c.label.value]).toEqual([2, true, '2秒']);
    c.start();
    vi.advanceTimersByTime(1000);
    expect(c.count.value).toBe(1);
    vi.advanceTimersByTime(1000);
    expect([c.count.value, c.running.value]).toEqual([3, false]);
  });

  it('a busy flag falls back after 10 s', () => {
    vi.useFakeTimers();
    const busy = busyFlag();
    busy.set(true);
    vi.advanceTimersByTime(9999);
    expect(busy.value).toBe(true);
    vi.advanceTimersByTime(1);
    expect(busy.value).toBe(false);
  });
});

describe('sign-in, sign-out and the remembered password', () => {
  let fake: FakeTransport;
  let kept: Map<string, string>;
  let state: { showLogin: boolean; loginModelStatus: string; resetPasswordEmail: string };
  let user: { isLogin: boolean; record: Record<string, unknown>; setUser: (r: unknown) => void; logout: () => void };
  let errors: string[];

  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('brandCode', 'QBRTN77777');
    kept = new Map();
    errors = [];
    fake = fakeTransport({
      client_login: ({ userName, password }) =>
        password === 'right-pw' ? { token: 'T', user_name: userName, phone_number: null } : 'server.loginWarn',
      remember_password: ({ account, password }) => (kept.set(String(account), String(password)), true),
      forget_password: ({ account }) => kept.delete(String(account)),
      read_password: ({ account }) => kept.get(String(account)) ?? '',
      client_register: ({ verifyCode }) => (verifyCode === '1234' ? 'OK' : '验证码错误'),
      client_pwd_reset: () => 'OK',
    });
    setTransport(fake);
    state = reactive({ showLogin: true, loginModelStatus: 'login', resetPasswordEmail: 'carried@x.cn' });
    user = {
      isLogin: false,
      record: {},
      setUser(r) {
        user.record = r as Record<string, unknown>;
        user.isLogin = true;
      },
      logout() {
        user.record = {};
        user.isLogin = false;
      },
    };
    vi.spyOn(ui.message, 'error').mockImplementation(((m: string) => errors.push(m)) as never);
    vi.spyOn(ui.message, 'success').mockImplementation((() => {}) as never);
    return loadLanguageAsync('zh-CN');
  });

  it('signs in with a trimmed address, keeps the password in the protected store, and never the token', async () => {
    expect(await signIn({ email: ' me@x.cn ', password: 'right-pw' }, state, user)).toBe(true);
    expect(fake.callsOf('client_login')).toEqual([{ userName: 'me@x.cn', password: 'right-pw' }]);
    expect(user.record).toEqual({ email: 'me@x.cn', user_name: 'me@x.cn', phone_number: null });
    expect([state.showLogin, state.resetPasswordEmail]).toEqual([false, '']);
    expect(localStorage.getItem('USER_ACCOUNT-QBRTN77777')).toBe('me@x.cn');
    expect(await rememberedPassword('me@x.cn')).toBe('right-pw');
    expect(JSON.stringify({ ...localStorage })).not.toContain('right-pw');

    // Switch off: the next sign-in forgets it and the form opens empty.
    localStorage.setItem('login-remember', 'false');
    await signIn({ email: 'me@x.cn', password: 'right-pw' }, state, user);
    expect(kept.size).toBe(0);
    expect(await rememberedPassword('me@x.cn')).toBe('');
  });

  it('only a successful sign-in (also the automatic one) announces "loginSuccess"', async () => {
    const heard = vi.fn();
    pageBus.on('loginSuccess', heard);
    try {
      await signIn({ email: 'me@x.cn', password: 'wrong-pw' }, state, user);
      expect(heard).not.toHaveBeenCalled();
      await signIn({ email: 'me@x.cn', password: 'right-pw' }, state, user);
      await register({ email: 'new@x.cn', code: '1234', password: 'right-pw', repeat: 'right-pw' }, state, user);
      expect(heard).toHaveBeenCalledTimes(2);
    } finally {
      pageBus.off('loginSuccess', heard);
    }
  });

  it('a refused sign-in shows the translated reply and keeps the dialog', async () => {
    expect(await signIn({ email: 'me@x.cn', password: 'wrong-pw' }, state, user)).toBe(false);
    expect(errors).toEqual(['登录异常，请重新登录']);
    expect(state.showLogin).toBe(true);
    expect(user.isLogin).toBe(false);
  });

  it('registering and resetting sign in by themselves; a refused code stays in the form', async () => {
    const form = { email: 'new@x.cn', code: '0000', password: 'right-pw', repeat: 'right-pw' };
    expect(await register(form, state, user)).toBe(false);
    expect(fake.callsOf('client_login')).toEqual([]);
    expect(await register({ ...form, code: '1234' }, state, user)).toBe(true);
    expect(fake.callsOf('client_register')[1]).toEqual({ userName: 'new@x.cn', verifyCode: '1234', password: 'right-pw', invitation: '' });
    expect(await resetPassword({ ...form, email: 'other@x.cn' }, state, user)).toBe(true);
    expect(localStorage.getItem('USER_ACCOUNT-QBRTN77777')).toBe('other@x.cn');
    // The automatic sign-in fails: the action succeeded, the reason is shown.
    expect(await resetPassword({ ...form, password: 'wrong-pw' }, state, user)).toBe(false);
    expect(errors.at(-1)).toBe('重置成功，自动登录失败：登录异常，请重新登录');
  });

  it.each([
    [false, true],
    ['false', true],
    [true, false],
  ])('a token check answering %j signs out: %s', async (answer, out) => {
    fake.on('check_client_token', () => answer);
    user.isLogin = true;
    state.showLogin = false;
    await checkToken(state, user);
    expect(!user.isLogin).toBe(out);
    expect(state.showLogin).toBe(out);
  });

  it('sign-out happens only when the program answers true', async () => {
    user.isLogin = true;
    state.showLogin = false;
    fake.on('client_logout', () => false);
    expect(await signOut(state, user)).toBe(false);
    expect(user.isLogin).toBe(true);
    fake.on('client_logout', () => true);
    expect(await signOut(state, user)).toBe(true);
    expect([user.isLogin, state.showLogin, state.loginModelStatus]).toEqual([false, true, 'login']);
  });
});

describe('phone number binding', () => {
  it.each([
    ['138-0013 8000x9', '13800138000'],
    ['abc', ''],
  ])('input %j keeps %j', (typed, kept) => expect(phoneInput(typed)).toBe(kept));

  it.each([
    ['13800138000', '138 0013 8000'],
    ['12345', '1 2345'],
  ])('%s groups as %s', (n, g) => expect(groupFours(n)).toBe(g));

  it.each([
    ['1380013800', '', false, '格式不正确'],
    ['13800138000', '13800138000', false, undefined],
    ['23800138000', '', true, '格式不正确'],
    ['13900139000', '13800138000', true, undefined],
    ['', '', false, '不能为空'],
    ['', '13800138000', false, undefined],
  ])('%j with %j bound: button %s, message %j', (value, bound, enabled, message) => {
    expect(bindButtonEnabled(value, bound)).toBe(enabled);
    const failure = phoneFailure(value, bound);
    if (message) expect(failure).toContain(message);
    else expect(failure).toBeUndefined();
  });
});
