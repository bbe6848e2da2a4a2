// service-sim, the stand-in for the maker's services, as a child process of a page test:
//
//   const sim = await ServiceSim.start(install.folder);  // writes services.toml there
//   await sim.control({ cmd: 'add_notice', notice: {...} });
//   await sim.stop();
//
// Environment: SERVICE_SIM (the built service-sim).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { Installation, jsonLineCommand } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';

export class ServiceSim {
  static async start(folder) {
    const program = process.env.SERVICE_SIM;
    if (!program) throw new Error('SERVICE_SIM names the built service-sim');
    const child = spawn(program, ['--write-settings', path.join(folder, 'services.toml')], { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const ready = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`service-sim did not start: ${seen}`)), 30000);
      child.on('exit', (code) => reject(new Error(`service-sim ended with ${code}: ${seen}`)));
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        const control = /control 127\.0\.0\.1:(\d+)/.exec(seen);
        const demo = /demo account (\S+) password (\S+); verification code (\S+)/.exec(seen);
        if (control && demo && /wrote /.test(seen)) {
          clearTimeout(timer);
          resolve({ port: Number(control[1]), user: demo[1], password: demo[2], code: demo[3] });
        }
      });
    });
    child.removeAllListeners('exit');
    return new ServiceSim(child, ready);
  }

  constructor(child, ready) {
    this.child = child;
    this.port = ready.port;
    this.demo = { user: ready.user, password: ready.password, code: ready.code };
  }

  // One command on the control socket; resolves with the reply, rejects when it is not ok.
  control(command) {
    return jsonLineCommand(this.port, command, 'service-sim');
  }


  // The requests the services received on one path.
  async requests(pathName) {
    const { records } = await this.control({ cmd: 'records' });
    return records.filter((r) => r.path === pathName);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await ended;
  }
}

// A sign-in re-opens the program's event stream with the new session's token at once: the test
// pushes only once a stream asked for after the sign-in's answer, carrying a token, is open.
export async function signedInEventStream(sim, waitFor) {
  const logins = await sim.requests('/clientLogin');
  const signedInAt = logins.length ? (logins[logins.length - 1].answered_us ?? 0) : 0;
  await waitFor('an event stream of the signed-in session', async () => {
    const streams = await sim.requests('/events');
    const newest = streams[streams.length - 1];
    if (!newest || newest.received_us <= signedInAt || !newest.record?.token) return false;
    return (await sim.control({ cmd: 'event_streams' })).streams > 0;
  });
  // The new stream's headers have a moment to arrive.
  await new Promise((r) => setTimeout(r, 1000));
}

// One program with no phones against a fresh service-sim, its page open at home in headless
// Chromium: runs `body({ page, sim, run })`, adds the page's console and the program's output to a
// failure, and takes everything down afterwards.
export async function withServicePage(body) {
  const install = await Installation.create({ phones: 0 });
  const sim = await ServiceSim.start(install.folder);
  const run = await install.start();
  const browser = await openBrowser();
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    await page.waitForURL('**/home', { timeout: 60000 });
    await body({ page, sim, run });
  } catch (error) {
    error.message += `\n--- page console ---\n${browser.messages.join('\n')}\n--- program ---\n${run.stderr()}`;
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await sim.stop();
    await install.remove();
  }
}

// Signs in through the account dialog with the demo account's password; `email` as typed.
export async function signIn(page, sim, email = sim.demo.user) {
  await page.locator('[data-testid="user-area-account"]').click();
  const form = page.locator('[data-testid="account-form"][data-mode="login"]');
  await form.waitFor();
  await form.locator('input[name="email"]').fill(email);
  await form.locator('input[name="password"]').fill(sim.demo.password);
  await form.locator('[data-testid="account-submit"]').click();
  await page.locator('[data-testid="sign-out"]').waitFor({ timeout: 20000 });
}
