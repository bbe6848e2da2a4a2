// The shell's services end to end in headless Chromium: page code creates its database table,
// writes rows side by side and reads them back, writes and reads a text file in its data folder,
// and meets the services' refusals; a second run of the program finds the first run's rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const host = process.env.SERVICES_PAGE_HOST;
const chromiumOptions = {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
};

function startHost(root) {
  return new Promise((resolve, reject) => {
    const child = spawn(host, ['--root', root], { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const timer = setTimeout(() => reject(new Error('host did not start')), 30000);
    child.on('exit', (code) => reject(new Error(`host ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /^URL (\S+)$/m.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: match[1] });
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

async function runPage(browser, url) {
  const page = await browser.newPage();
  try {
    await page.goto(url);
    await page.waitForFunction(() => window.__done === true, null, { timeout: 60000 });
    return await page.evaluate(() => window.__results);
  } finally {
    await page.close();
  }
}

test('page code keeps its database and files through the services, across a restart', async () => {
  assert.ok(host, 'SERVICES_PAGE_HOST names the services host program');
  const root = await mkdtemp(path.join(tmpdir(), 'vantrel-services-'));
  const browser = await chromium.launch(chromiumOptions);
  try {
    let h = await startHost(root);
    let first;
    try {
      first = await runPage(browser, h.url);
    } finally {
      await stopHost(h);
    }
    for (const [name, ok] of Object.entries(first.checks)) assert.ok(ok, `${name}: ${first.details[name]}`);
    assert.equal(first.rowsBefore, 0);
    assert.equal(first.rowsAfter, 20);
    const dbFile = path.join(root, 'data', 'QBRTN4K2PX', 'device.db');
    assert.equal(first.db, 'sqlite:' + dbFile);
    assert.ok((await stat(dbFile)).size > 0);
    assert.match(await readFile(first.file, 'utf8'), /^设备列表 run 1\nrun1-00,run1-01,/);

    // The program starts again: the rows of the first run are there.
    h = await startHost(root);
    let second;
    try {
      second = await runPage(browser, h.url);
    } finally {
      await stopHost(h);
    }
    assert.ok(second.ok, JSON.stringify(second.details));
    assert.equal(second.rowsBefore, 20);
    assert.equal(second.rowsAfter, 40);
    assert.match(await readFile(second.file, 'utf8'), /^设备列表 run 2\n/);
  } finally {
    await browser.close();
    await rm(root, { recursive: true, force: true });
  }
});
