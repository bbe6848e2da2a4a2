// The update flow in the real program (browser face) with service-sim offering a newer package:
// a forced update's dialog has no close button and its button calls start_updater and emits
// exit_event (no updater is installed here, so the hand-over fails into the program's own
// message box without touching any helper); an optional update's close button stores
// service-sim's time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createConnection } from 'node:net';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { eventually } from './wall.mjs';

// Starts service-sim writing its settings into the installation; resolves with its control port.
async function startServiceSim(install) {
  const child = spawn(process.env.SERVICE_SIM, ['--write-settings', path.join(install.folder, 'services.toml')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let seen = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service-sim did not start: ${seen}`)), 30000);
    child.on('exit', (code) => reject(new Error(`service-sim ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const control = /control 127\.0\.0\.1:(\d+)/.exec(seen);
      if (control && seen.includes('wrote')) {
        clearTimeout(timer);
        resolve(Number(control[1]));
      }
    });
  });
  child.removeAllListeners('exit');
  return { child, port };
}

function control(port, command) {
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host: '127.0.0.1', port }, () => socket.write(`${JSON.stringify(command)}\n`));
    let data = '';
    socket.on('data', (chunk) => {
      data += chunk;
      if (!data.includes('\n')) return;
      socket.end();
      const reply = JSON.parse(data);
      if (reply.ok) resolve(reply);
      else reject(new Error(`service-sim ${command.cmd}: ${JSON.stringify(reply)}`));
    });
    socket.on('error', reject);
  });
}

async function stopServiceSim(sim) {
  if (sim.child.exitCode !== null) return;
  const ended = once(sim.child, 'exit');
  sim.child.kill('SIGTERM');
  await ended;
}

// One run: an offered update (forced or not), answered late enough that the page listens.
async function withOffer(forced, body) {
  const install = await Installation.create();
  const sim = await startServiceSim(install);
  const browser = await openBrowser();
  let run;
  try {
    const archive = await control(sim.port, {
      cmd: 'archive',
      name: 'vantrel-3.5.60.zip',
      entries: [{ name: 'vantrel_iphone', data: 'new program', mode: 0o755 }],
    });
    await control(sim.port, { cmd: 'set_update', down_load_url: archive.url, update_app: true, forced_update: forced, version: '3.5.60' });
    // The check runs shortly after start; its answer waits until the page surely listens.
    await control(sim.port, { cmd: 'fault', service: 'api', path: '/api/check/version', delay_ms: 15000, times: 1 });
    run = await install.start();
    const page = await browser.page();
    const sent = [];
    page.on('websocket', (ws) =>
      ws.on('framesent', (f) => {
        try {
          const m = JSON.parse(String(f.payload));
          if (m.kind === 'invoke') sent.push({ cmd: m.cmd, args: m.args });
        } catch {
          // not a call
        }
      }),
    );
    await page.goto(run.url);
    await pageReady(page);
    await page.locator('[data-test="update-dialog"]').waitFor({ timeout: 120000 });
    await body({ page, sent, sim, run });
    assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
  } finally {
    await browser.close();
    await run?.stop();
    await stopServiceSim(sim);
    await install.remove();
  }
}

test('a forced update leaves only the update button, which hands over and emits exit_event', { timeout: 400000 }, async () => {
  await withOffer(true, async ({ page, sent }) => {
    // The version notice arrived sanitised: its script and onerror ran nothing.
    await page.locator('[data-test="update-notice"]').waitFor();
    assert.match(await page.locator('[data-test="update-notice"]').innerText(), /修复了已知问题/);
    assert.equal(await page.evaluate(() => window.__hostile), undefined);
    assert.equal(await page.locator('[data-test="update-close"]').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-test="update-dialog"]').count(), 1);
    assert.equal(await page.locator('[data-test="update-hint"]').count(), 0);

    await page.locator('[data-test="update-now"]').click();
    await eventually('the hand-over calls', () => {
      const names = sent.map((c) => c.cmd);
      return names.includes('start_updater') && names.includes('plugin:event|emit');
    });
    const names = sent.map((c) => c.cmd).filter((c) => c === 'start_updater' || c === 'plugin:event|emit');
    assert.deepEqual(names, ['start_updater', 'plugin:event|emit']);
    assert.deepEqual(sent.find((c) => c.cmd === 'plugin:event|emit').args, { event: 'exit_event' });
  });
});

test('closing an optional update stores the service time', { timeout: 400000 }, async () => {
  await withOffer(false, async ({ page, sim }) => {
    const day = 86_400_000;
    await control(sim.port, { cmd: 'set_time_offset', ms: day });
    assert.equal(await page.locator('[data-test="update-hint"]').count(), 1);
    const before = Date.now();
    await page.locator('[data-test="update-close"]').click();
    const stored = await eventually('the declined time', () => page.evaluate(() => window.idbGet('userPrevUpdateTime')));
    assert.ok(Math.abs(stored - (before + day)) < 120_000, `stored ${stored}, expected about ${before + day}`);
    await page.locator('[data-test="update-dialog"]').waitFor({ state: 'detached', timeout: 10000 });
  });
});
