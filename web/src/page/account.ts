// The account screens' logic: form rules, the verification-code countdown, busy flags that fall
// back by themselves, sign-in (with the remembered password kept by the program in the desktop's
// protected store, never in page storage), the automatic sign-in after registering or resetting,
// the token check, sign-out and the phone-number binding helpers.
import { computed, ref, type Ref } from 'vue';
import { t } from '@/i18n';
import { errorText, invokeAny } from '@/native/invoke';
import { usePlainStorage, storageBrandCode } from '@/composables/storage';
import { isPlainObject } from '@/utils/json';
import { pageBus } from '@/utils/emitter';
import { ui } from './ui';

// ---------------------------------------------------------------- form rules

// The address check of the account forms (their labels are empty, so a message is the rule text).
export function addressCheck(value: string, limit: number, required = true): string | undefined {
  if (value === '') return required ? '不能为空' : undefined;
  if (value.startsWith('@') || value.startsWith('.')) return '格式不正确';
  if (/[0-9]$/.test(value)) return '格式不正确';
  if (/[^a-zA-Z0-9.\-_@]/.test(value)) return '不允许输入非法字符';
  if (value.length > limit) return `长度不能超过${limit}个字符`;
  return undefined;
}

const emailForm = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

type Rule = (value: string) => string | undefined;
const required = (key: string): Rule => (v) => (v === '' ? t(key) : undefined);
const minLength = (n: number, key: string): Rule => (v) => (v.length < n ? t(key) : undefined);
const maxLength = (n: number, key: string): Rule => (v) => (v.length > n ? t(key) : undefined);

function firstFailure(value: string, rules: Rule[]): string | undefined {
  for (const rule of rules) {
    const message = rule(value);
    if (message) return message;
  }
  return undefined;
}

export interface LoginForm {
  email: string;
  password: string;
}
export interface CodeForm {
  email: string;
  code: string;
  password: string;
  repeat: string;
}
export type Failures<T> = Partial<Record<keyof T, string>>;

export function checkLoginForm(form: LoginForm): Failures<LoginForm> {
  const out: Failures<LoginForm> = {};
  out.email = firstFailure(form.email, [
    required('login.validate.email'),
    (v) => (emailForm.test(v) ? undefined : t('login.validate.emailCheck')),
    (v) => addressCheck(v, 64),
  ]);
  out.password = firstFailure(form.password, [
    required('login.validate.password'),
    minLength(6, 'login.validate.passwordLengthMin'),
    maxLength(32, 'login.validate.passwordLengthMax'),
  ]);
  return prune(out);
}

// The register and the password-reset forms.
export function checkCodeForm(form: CodeForm): Failures<CodeForm> {
  const out: Failures<CodeForm> = {};
  out.email = firstFailure(form.email, [
    required('register.rule.email'),
    (v) => (emailForm.test(v) ? undefined : t('register.rule.emailCheck')),
    (v) => addressCheck(v, 32),
  ]);
  out.code = firstFailure(form.code, [
    required('register.rule.verifyCode'),
    minLength(4, 'register.rule.verifyCodeMin'),
    maxLength(4, 'register.rule.verifyCodeMax'),
  ]);
  out.password = firstFailure(form.password, [
    required('register.rule.password'),
    minLength(6, 'register.rule.passwordLengthMin'),
    maxLength(32, 'register.rule.passwordLengthMax'),
  ]);
  out.repeat = firstFailure(form.repeat, [
    required('register.rule.repeat'),
    minLength(6, 'register.rule.repeatMin'),
    maxLength(32, 'register.rule.repeatMax'),
    (v) => (v === form.password ? undefined : t('register.rule.repeatCheck')),
  ]);
  return prune(out);
}

function prune<T>(failures: Failures<T>): Failures<T> {
  for (const key of Object.keys(failures) as (keyof T)[]) if (failures[key] === undefined) delete failures[key];
  return failures;
}

// ---------------------------------------------------------------- countdown and busy flags

export function useCountdown(start = 60) {
  const count = ref(start);
  const running = ref(false);
  let timer: ReturnType<typeof setInterval> | undefined;
  const label = computed(() => (count.value === start ? t('countdown.getCode') : t('countdown.ss', { s: count.value })));
  function begin(): void {
    if (running.value) return;
    running.value = true;
    count.value -= 1;
    timer = setInterval(() => {
      count.value -= 1;
      if (count.value <= 0) {
        clearInterval(timer);
        running.value = false;
        count.value = start;
      }
    }, 1000);
  }
  return { count, running, label, start: begin };
}

// A busy flag that falls back to false 10,000 ms after it was set.
export function busyFlag(limitMs = 10_000): Ref<boolean> & { set(on: boolean): void } {
  const flag = ref(false) as Ref<boolean> & { set(on: boolean): void };
  let timer: ReturnType<typeof setTimeout> | undefined;
  flag.set = (on: boolean) => {
    clearTimeout(timer);
    flag.value = on;
    if (on) timer = setTimeout(() => (flag.value = false), limitMs);
  };
  return flag;
}

// ---------------------------------------------------------------- sign-in and out

export interface AccountState {
  showLogin: boolean;
  loginModelStatus: string;
  resetPasswordEmail: string;
}
export interface AccountUser {
  isLogin: boolean;
  setUser(record: Record<string, unknown> | null | undefined): void;
  logout(): void;
}

export const rememberSwitch = () => usePlainStorage('login-remember', true);
export const rememberedAccountKey = () => `USER_ACCOUNT-${storageBrandCode()}`;

export function rememberedAccount(): string {
  return localStorage.getItem(rememberedAccountKey()) ?? '';
}

// The password the sign-in form opens with: "" unless the switch is on and one is kept.
export async function rememberedPassword(account: string): Promise<string> {
  if (!rememberSwitch().value || account === '') return '';
  try {
    const kept = await invokeAny('read_password', { account });
    return typeof kept === 'string' ? kept : '';
  } catch (error) {
    console.warn('read_password', errorText(error));
    return '';
  }
}

async function keepOrForgetPassword(account: string, password: string): Promise<void> {
  try {
    if (rememberSwitch().value) await invokeAny('remember_password', { account, password });
    else await invokeAny('forget_password', { account });
  } catch (error) {
    console.warn('remembered password', errorText(error));
  }
}

// Calls client_login; a record signs the user in (and keeps or forgets the password), a text is
// the error. Answers the error text, or undefined on success.
async function login(email: string, password: string, state: AccountState, user: AccountUser): Promise<string | undefined> {
  let reply: unknown;
  try {
    reply = await invokeAny('client_login', { userName: email, password });
  } catch (error) {
    reply = errorText(error);
  }
  if (!isPlainObject(reply)) return String(reply);
  state.resetPasswordEmail = '';
  localStorage.setItem(rememberedAccountKey(), email);
  const { token: _token, ...fields } = reply;
  user.setUser({ ...fields, email });
  state.showLogin = false;
  // Features that wait for a session (the Open API connection, the chat assistant) start now.
  pageBus.emit('loginSuccess');
  // The desktop's keyring may take its time (a locked one prompts): the dialog does not wait.
  await keepOrForgetPassword(email, password);
  return undefined;
}

export async function signIn(form: LoginForm, state: AccountState, user: AccountUser): Promise<boolean> {
  const email = form.email.trim();
  const error = await login(email, form.password, state, user);
  if (error === undefined) return true;
  ui.message.error(t(error));
  return false;
}

// After registering ("注册") or resetting ("重置").
export async function autoSignIn(action: string, email: string, password: string, state: AccountState, user: AccountUser): Promise<boolean> {
  const error = await login(email, password, state, user);
  if (error === undefined) {
    ui.message.success(t('login.msg.loginOk', { action }));
    return true;
  }
  ui.message.error(t('login.msg.autoLoginFail', { action, reason: t(error) }));
  return false;
}

async function okText(command: string, args: Record<string, unknown>): Promise<string> {
  try {
    const reply = await invokeAny(command, args);
    return typeof reply === 'string' ? reply : JSON.stringify(reply);
  } catch (error) {
    return errorText(error);
  }
}

// The code button of the register (mailType 1) and reset (2) forms.
export async function sendMailCode(email: string, mailType: 1 | 2, countdown: { start(): void }): Promise<boolean> {
  const mail = email.trim();
  if (mail === '') {
    ui.message.error(t(mailType === 1 ? 'register.msg.email' : 'register.rule.email'));
    return false;
  }
  const reply = await okText('send_verify_code', { mail, mailType });
  if (reply !== 'OK') {
    ui.message.error(reply);
    return false;
  }
  countdown.start();
  ui.message.success(t('register.msg.sendOk'));
  return true;
}

export async function register(form: CodeForm, state: AccountState, user: AccountUser): Promise<boolean> {
  const email = form.email.trim();
  const reply = await okText('client_register', { userName: email, verifyCode: form.code, password: form.password, invitation: '' });
  if (reply !== 'OK') {
    ui.message.error(t(reply));
    return false;
  }
  return autoSignIn('注册', email, form.password, state, user);
}

export async function resetPassword(form: CodeForm, state: AccountState, user: AccountUser): Promise<boolean> {
  const email = form.email.trim();
  const reply = await okText('client_pwd_reset', { userName: email, password: form.password, verifyCode: form.code });
  if (reply !== 'OK') {
    ui.message.error(reply);
    return false;
  }
  return autoSignIn('重置', email, form.password, state, user);
}

// Opens the sign-in dialog; when it is open already it is shaken and keeps its form.
export function openLogin(state: AccountState, shake: () => void = () => {}): void {
  if (state.showLogin) {
    shake();
    return;
  }
  state.loginModelStatus = 'login';
  state.showLogin = true;
}

// The session check: false signs the user out and asks for a sign-in.
export async function checkToken(state: AccountState, user: AccountUser): Promise<void> {
  if (!user.isLogin) return;
  let valid: unknown = true;
  try {
    valid = await invokeAny('check_client_token');
  } catch (error) {
    console.warn('check_client_token', errorText(error));
    return;
  }
  if (valid === false || valid === 'false') {
    openLogin(state);
    user.logout();
  }
}

// 500 ms after start and on every change of the browser's online state.
export function startTokenCheck(state: AccountState, user: AccountUser): () => void {
  const run = () => void checkToken(state, user);
  const timer = setTimeout(run, 500);
  window.addEventListener('online', run);
  window.addEventListener('offline', run);
  return () => {
    clearTimeout(timer);
    window.removeEventListener('online', run);
    window.removeEventListener('offline', run);
  };
}

export async function signOut(state: AccountState, user: AccountUser): Promise<boolean> {
  let reply: unknown = false;
  try {
    reply = await invokeAny('client_logout');
  } catch (error) {
    console.warn('client_logout', errorText(error));
  }
  if (reply !== true && reply !== 'true') return false;
  ui.message.success(t('logout.logoutSuccess'));
  user.logout();
  openLogin(state);
  return true;
}

// ---------------------------------------------------------------- phone number

// What the phone field keeps of a typed value: digits only, at most 11.
export function phoneInput(value: string): string {
  return value.replace(/\D/g, '').slice(0, 11);
}

// A number grouped in fours from the right: "138 0013 8000".
export function groupFours(number: string): string {
  const groups: string[] = [];
  for (let end = number.length; end > 0; end -= 4) groups.unshift(number.slice(Math.max(0, end - 4), end));
  return groups.join(' ');
}

export function phoneFailure(value: string, bound: string): string | undefined {
  const label = t('myAccount.form.bindPhone');
  if (value === '') return bound === '' ? `${label}不能为空` : undefined;
  return /^1\d{10}$/.test(value) ? undefined : `${label}格式不正确`;
}

export function bindButtonEnabled(value: string, bound: string): boolean {
  return value.length === 11 && value !== bound;
}
