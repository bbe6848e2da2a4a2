// The browser face end to end in headless Chromium: the fixture page passes its own checks over
// the WebSocket bridge, its storage outlives a restart of the program, and nothing is served
// without the per-run token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const host = process.env.SHELL_PAGE_HOST;
const output = process.env.VANTREL_TEST_OUTPUT || tmpdir();
const chromiumOptions = {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
};

// Starts the page host with the browser face; resolves once it prints its address.
function startHost(port) {
  return new Promise((resolve, reject) => {
    const child = spawn(host, ['--face', 'browser', '--mjpeg', 'self', '--port', String(port)], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let seen = '';
    const timer = setTimeout(() => reject(new Error('host did not start')), 30000);
    child.on('exit', (code) => reject(new Error(`host ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /^URL (\S+)$/m.exec(seen);
      if (match) {
        clearTimeout(timer);
        const url = new URL(match[1]);
        resolve({ child, url: match[1], port: Number(url.port), token: url.searchParams.get('token') });
      }
    });
  });
}

function stopHost(h) {
  return new Promise((resolve) => {
    h.child.removeAllListeners('exit');
    h.child.on('exit', resolve);
    h.child.kill('SIGTERM');
  });
}

// A raw HTTP request (also for WebSocket upgrades, which node:http hands to 'upgrade').
function rawRequest(port, pathName, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: pathName, headers });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

async function runPage(profile, url, screenshot) {
  const context = await chromium.launchPersistentContext(profile, chromiumOptions);
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(url);
    await page.waitForFunction(() => window.__done === true, null, { timeout: 60000 });
    const results = await page.evaluate(() => window.__results);
    if (screenshot) await page.screenshot({ path: screenshot });
    return results;
  } finally {
    await context.close();
  }
}

test('the fixture page passes its checks and keeps its storage across a restart', async () => {
  assert.ok(host, 'SHELL_PAGE_HOST names the page host program');
  const profile = await mkdtemp(path.join(tmpdir(), 'vantrel-e2e-'));
  await mkdir(output, { recursive: true });
  let h = await startHost(0);
  try {
    const port = h.port;
    const first = await runPage(profile, h.url, path.join(output, 'browser_face.png'));
    for (const [name, ok] of Object.entries(first.checks)) assert.ok(ok, name);
    assert.equal(first.face, 'browser');
    assert.equal(first.localStorageVisits, 1);
    assert.equal(first.indexedDbVisits, 1);

    // The program starts again on the same address (the page's origin) with a new token.
    await stopHost(h);
    h = await startHost(port);
    const second = await runPage(profile, h.url);
    assert.ok(second.ok, JSON.stringify(second.checks));
    assert.equal(second.localStorageVisits, 2);
    assert.equal(second.indexedDbVisits, 2);
  } finally {
    await stopHost(h);
    await rm(profile, { recursive: true, force: true });
  }
});

test('without the token nothing is served and no page connects', async () => {
  const h = await startHost(0);
  const browser = await chromium.launch(chromiumOptions);
  try {
    const page = await browser.newPage();
    const response = await page.goto(`http://127.0.0.1:${h.port}/`);
    assert.equal(response.status(), 403);
    assert.equal(await page.evaluate(() => typeof window.__VANTREL__), 'undefined');

    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    assert.equal(await rawRequest(h.port, '/index.html'), 403);
    assert.equal(await rawRequest(h.port, '/?token=wrong'), 403);
    assert.equal(await rawRequest(h.port, '/__vantrel/ws', upgrade), 403);
    // With the token, but from a page of another site: refused too.
    assert.equal(await rawRequest(h.port, `/__vantrel/ws?token=${h.token}`,
                                  { ...upgrade, Origin: 'http://evil.example' }), 403);
    // With the token, under another host name (a name that merely resolves here): refused.
    assert.equal(await rawRequest(h.port, `/?token=${h.token}`, { Host: `evil.example:${h.port}` }), 403);
    assert.equal(await rawRequest(h.port, `/?token=${h.token}`), 200);
    assert.equal(await rawRequest(h.port, `/__vantrel/ws?token=${h.token}`, upgrade), 101);
  } finally {
    await browser.close();
    await stopHost(h);
  }
});
