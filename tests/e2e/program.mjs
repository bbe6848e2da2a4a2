// The real program for end-to-end tests of the page, shared by every page test (node:test files
// here and Vitest files in web/tests) — no browser in this module.
//
//   import { Installation } from './program.mjs';
//   const install = await Installation.create({ phones: 0 });
//   const run = await install.start();          // the browser face; run.url opens the page
//   const reply = await run.call('read_config'); // a command over the page's WebSocket
//   await run.stop();  …  await install.remove();
//
// An installation is a private folder like tests/app/program_fixture.hpp makes: the program and
// phone-sim in the device helper's role (as "tethra.exe"), sys_config.toml with a maker's brand
// code, and private XDG folders and HOME. Ports come free for each installation. The program
// runs its browser face (VANTREL_FACE=browser); a restart keeps the page's port, so the page's
// origin and its storage stay the same.
//
// The helper is found by its process name on the whole machine, so a program run holds the lock
// that the C++ tests hold too (/tmp/vantrel-tethra-tests.lock) from start to stop.
//
// Environment: VANTREL_PROGRAM (the built program), PHONE_SIM (the built phone-sim).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { link, copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, stat, writeFile, chmod } from 'node:fs/promises';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const brandCode = 'QBRTN4K2PX';
// The window title the page sets for that brand: name, " v", version and two blanks.
export const brandTitle = '万澜群控 v3.5.59  ';

// A port for a server of the program under test. A port the kernel handed out and took back
// (listen on 0, close) can be handed to any other process's outgoing connection before the program
// binds it, and a program restarted later binds it again. So ports are picked below the kernel's
// range for outgoing connections, and each is claimed by a file, so that test files running side
// by side never pick the same one; claims older than an hour are free again.
const claimFolder = path.join(tmpdir(), 'vantrel-test-ports');
const claimLife = 60 * 60 * 1000;

async function outgoingRangeStart() {
  try {
    const [low] = (await readFile('/proc/sys/net/ipv4/ip_local_port_range', 'utf8')).trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && low > 12000) return low;
  } catch {}
  return 32768;
}

function canListen(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function claim(port) {
  const file = path.join(claimFolder, String(port));
  try {
    await writeFile(file, String(process.pid), { flag: 'wx' });
    return true;
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
  try {
    if (Date.now() - (await stat(file)).mtimeMs < claimLife) return false;
    await rm(file, { force: true });
    await writeFile(file, String(process.pid), { flag: 'wx' });
    return true;
  } catch {
    return false;
  }
}

export async function freePort() {
  await mkdir(claimFolder, { recursive: true });
  const top = await outgoingRangeStart();
  const bottom = 10000;
  for (let tries = 0; tries < 500; tries++) {
    const port = bottom + Math.floor(Math.random() * (top - bottom));
    if (!(await claim(port))) continue;
    if (await canListen(port)) return port;
  }
  throw new Error('no free port below the outgoing range');
}

async function place(from, to) {
  try {
    await link(from, to);
  } catch {
    await copyFile(from, to);
    await chmod(to, 0o755);
  }
}

// Holds the machine-wide helper lock until `release` is called.
async function helperLock() {
  const holder = spawn('flock', ['-o', path.join(tmpdir(), 'vantrel-tethra-tests.lock'), 'sh', '-c', 'echo locked; exec cat'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let seen = '';
  await new Promise((resolve, reject) => {
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`the helper lock ended with ${code}`)));
    holder.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('locked')) resolve();
    });
  });
  holder.removeAllListeners('exit');
  return async () => {
    holder.stdin.end();
    if (holder.exitCode === null) await once(holder, 'exit');
  };
}

// One command on a simulator's control socket: a JSON line each way. Resolves with the reply,
// rejects when it is not ok.
export function jsonLineCommand(port, command, who) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(`${JSON.stringify(command)}\n`));
    let text = '';
    socket.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      socket.end();
      const reply = JSON.parse(text.slice(0, end));
      if (reply.ok) resolve(reply);
      else reject(new Error(`${who} ${command.cmd}: ${reply.error}`));
    });
    socket.on('error', reject);
  });
}

export class Installation {
  static async create({ phones = 0, brand = brandCode, env = {} } = {}) {
    const program = process.env.VANTREL_PROGRAM;
    const sim = process.env.PHONE_SIM;
    if (!program || !sim) throw new Error('VANTREL_PROGRAM and PHONE_SIM name the built programs');
    const root = await mkdtemp(path.join(tmpdir(), 'vantrel-page-'));
    const folder = path.join(root, 'install');
    await mkdir(folder, { recursive: true });
    for (const dir of ['runtime', 'data', 'config', 'home']) await mkdir(path.join(root, dir), { recursive: true });
    await chmod(path.join(root, 'runtime'), 0o700);
    await place(program, path.join(folder, 'vantrel_iphone'));
    await place(sim, path.join(folder, 'tethra.exe'));
    await writeFile(path.join(folder, 'sys_config.toml'), `[brand]\nbrand_code = "${brand}"\n`);
    const install = new Installation(root, folder, brand);
    install.pagePort = await freePort();
    install.env = {
      XDG_RUNTIME_DIR: path.join(root, 'runtime'),
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      XDG_CACHE_HOME: path.join(root, 'cache'),
      HOME: path.join(root, 'home'),
      VANTREL_HELPER_PORT: String(await freePort()),
      VANTREL_HELPER_CHANNEL_PORT: String(await freePort()),
      VANTREL_HELPER_ARGS: `--phones=${phones} --control-port=${await freePort()}`,
      VANTREL_FACE: 'browser',
      VANTREL_LOG: 'info',
      NO_AT_BRIDGE: '1',
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    };
    return install;
  }

  constructor(root, folder, brand) {
    this.root = root;
    this.folder = folder;
    this.brand = brand;
  }

  // One command on phone-sim's control port (a JSON line each way); resolves with the reply.
  sim(command) {
    const port = Number(/--control-port=(\d+)/.exec(this.env.VANTREL_HELPER_ARGS)[1]);
    return jsonLineCommand(port, command, 'phone-sim');
  }

  // The program's data directory (config.toml).
  get dataDir() {
    return path.join(this.root, 'data', `vantrel_iphone_${this.brand.toLowerCase()}`);
  }

  // Starts the program; resolves once its browser face prints the page's address. A start that
  // fails says all there is to know: how the program ended, what it printed, its log's tail and
  // the helper processes on the machine.
  async start() {
    const release = await helperLock();
    const child = spawn(path.join(this.folder, 'vantrel_iphone'), [], {
      cwd: this.folder,
      env: { ...process.env, ...this.env, VANTREL_BROWSER_PORT: String(this.pagePort) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c));
    let seen = '';
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the program did not print its address within 90 s')), 90000);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the program ended with ${signal ? `signal ${signal}` : `exit code ${code}`}`));
      });
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        const match = /Open the page at (\S+)/.exec(seen);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      });
    }).catch(async (error) => {
      const helpers = await describeHelpers();
      child.kill('SIGKILL');
      const log = await readOr(path.join(this.folder, 'logs', 'app_rCURRENT.log'), '(no log)');
      error.message +=
        `\n--- standard output\n${seen}\n--- standard error\n${stderr}` +
        `\n--- log (tail)\n${log.split('\n').slice(-40).join('\n')}\n--- tethra.exe processes\n${helpers}`;
      try {
        await this.endHelpers({ ending: true });
      } catch (e) {
        error.message += `\n${e.message}`;
      } finally {
        await release();
      }
      throw error;
    });
    child.removeAllListeners('exit');
    return new ProgramRun(this, child, url, release, () => stderr);
  }

  // The helper processes started from this installation that have not ended.
  async helperPids() {
    const pids = [];
    for (const helper of await helperProcesses()) {
      if (helper.running && helper.exe && path.dirname(helper.exe) === this.folder) pids.push(helper.pid);
    }
    return pids;
  }

  // Ends this installation's helpers and waits (at most 10 s) until they are gone, every thread
  // of them: until then a helper holds its ports and its name, and the next start of the program
  // takes it for a running helper. With `ending` (for a holder of the helper lock), a helper too
  // far into its end to show where it came from (its executable can no longer be read) is waited
  // for too.
  async endHelpers({ ending = false } = {}) {
    for (const pid of await this.helperPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    const deadline = Date.now() + 10000;
    for (;;) {
      const left = (await helperProcesses()).filter(
        (h) => h.running && (h.exe ? path.dirname(h.exe) === this.folder : ending),
      );
      if (left.length === 0) return;
      if (Date.now() > deadline) {
        throw new Error(`helpers still running after 10 s:\n${left.map(describeHelper).join('\n')}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async remove() {
    await this.endHelpers();
    await rm(this.root, { recursive: true, force: true });
  }
}

async function readOr(file, fallback) {
  try {
    return await readFile(file, 'utf8');
  } catch {
    return fallback;
  }
}

// Every process named tethra.exe on the machine: {pid, state, running, exe}. A process runs on
// while any of its threads does, also when its first thread has ended (the kernel then shows
// that thread as a zombie); exe is read through a running thread, and is empty when none can
// show it (the process is ending, or is another user's).
async function helperProcesses() {
  const helpers = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const statText = await readOr(`/proc/${entry}/stat`, '');
    if (!statText.startsWith(`${entry} (tethra.exe) `)) continue;
    const states = [];
    let exe = '';
    let tasks = [];
    try {
      tasks = await readdir(`/proc/${entry}/task`);
    } catch {
      // gone meanwhile
    }
    for (const task of tasks) {
      const taskStat = await readOr(`/proc/${entry}/task/${task}/stat`, '');
      const state = taskStat.slice(taskStat.lastIndexOf(')') + 2, taskStat.lastIndexOf(')') + 3);
      if (!state) continue;
      states.push(state);
      if (!exe && !'ZXx'.includes(state)) exe = await readlink(`/proc/${entry}/task/${task}/exe`).catch(() => '');
    }
    helpers.push({ pid: Number(entry), states: states.join(''), running: states.some((s) => !'ZXx'.includes(s)), exe });
  }
  return helpers;
}

function describeHelper(h) {
  return `pid ${h.pid} threads ${h.states || '-'} ${h.running ? 'running' : 'ended'} ${h.exe || '(executable unreadable)'}`;
}

async function describeHelpers() {
  const helpers = await helperProcesses().catch((e) => e);
  if (helpers instanceof Error) return `(${helpers.message})`;
  return helpers.length ? helpers.map(describeHelper).join('\n') : '(none)';
}

export class ProgramRun {
  constructor(install, child, url, release, stderr) {
    this.install = install;
    this.child = child;
    this.url = url;
    this.release = release;
    this.stderr = stderr;
    const u = new URL(url);
    this.origin = u.origin;
    this.token = u.searchParams.get('token');
    this.socketUrl = `ws://127.0.0.1:${u.port}/__vantrel/ws?token=${this.token}`;
  }

  // The page's address at `route` ("/home"), with the token.
  at(route) {
    return `${this.origin}${route}?token=${this.token}`;
  }

  // One command over the page's WebSocket, as the page calls it; resolves with {ok, value}.
  async call(cmd, args = {}) {
    const socket = new WebSocket(this.socketUrl);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error('cannot reach the program'));
    });
    try {
      return await new Promise((resolve) => {
        socket.onmessage = (e) => {
          const m = JSON.parse(String(e.data));
          if (m.kind === 'reply' && m.id === 1) resolve({ ok: m.ok, value: m.value });
        };
        socket.send(JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
      });
    } finally {
      socket.close();
    }
  }

  // Ends the program (SIGTERM, then SIGKILL after 30 s), waits until its helpers are gone and
  // releases the helper lock.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = once(this.child, 'exit');
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 30000);
      await ended;
      clearTimeout(timer);
    }
    try {
      await this.install.endHelpers({ ending: true });
    } finally {
      await this.release();
    }
  }
}

export async function readText(file) {
  return readFile(file, 'utf8');
}
