// Installs and imports from the phone menu in the real program (browser face, phone-sim as the
// device helper, the shell's file dialogs answered in advance): two packages on three phones end
// at 6/6 with both apps on every phone; a second run with failed install lines shows the helper's
// text on those pairs and reddens their phones, and still ends; two files imported to two phones
// arrive in the albums pair by pair, the picture as a photo and the film as a video.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { cellOf, eventually } from './wall.mjs';
import { menu, openMenu } from './menu.mjs';

test('install and import through the menu: statuses, failures, apps and album entries on the phones', async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'vantrel-install-'));
  // phone-sim reads a package's first line as "bundle id,name,version".
  const alpha = path.join(dir, 'alpha.ipa');
  const beta = path.join(dir, 'beta.ipa');
  await writeFile(alpha, 'com.example.alpha,Alpha,1.0\n');
  await writeFile(beta, 'com.example.beta,Beta,2.0\n');
  const picture = path.join(dir, 'a.JPG');
  const film = path.join(dir, 'b.mov');
  await writeFile(picture, Buffer.from('ffd8ffe000104a464946', 'hex'));
  await writeFile(film, Buffer.alloc(64, 7));
  const answers = [[alpha, beta], null, [alpha, beta], [picture, film]];
  const install = await Installation.create({ phones: 0, env: { VANTREL_DIALOG_ANSWERS: JSON.stringify(answers) } });
  const run = await install.start();
  // The program reports failed album transfers only on its standard output.
  let output = '';
  run.child.stdout.on('data', (chunk) => (output += chunk));
  const browser = await openBrowser();
  try {
    const page = await browser.page(run.url);
    await pageReady(page);
    const phones = [];
    for (const udid of ['00008101-000A1B2C3D4E7A01', '00008101-000A1B2C3D4E7A02', '00008101-000A1B2C3D4E7A03']) {
      await install.sim({ cmd: 'add_phone', udid, name: udid.slice(-2), product_type: 'iPhone14,2' });
      phones.push(udid);
      await cellOf(page, udid).waitFor({ timeout: 90000 });
    }
    for (const udid of phones) await cellOf(page, udid).locator('img.screen-img').waitFor({ timeout: 90000 });
    const apps = async (udid) => (await install.sim({ cmd: 'phone', udid })).phone.apps.map((a) => a.bundle_id);
    const dialog = page.locator('[data-testid="queue-dialog-apk"]');

    // Three selected phones, two packages: 6/6, every phone green, both apps on each phone.
    await openMenu(page, phones[0]);
    await openMenu(page, phones[1], ['Control']);
    await openMenu(page, phones[2], ['Control']);
    await menu(page).locator('.menu-item[data-key="installIPA"]').click();
    await dialog.waitFor({ timeout: 10000 });
    await page.getByText('向 3 台设备安装 2 个IPA').waitFor({ timeout: 5000 });
    await dialog.locator('[data-testid="queue-start"]').click();
    await eventually('first run done', async () => (await dialog.getAttribute('data-status')) === 'done', 60000);
    assert.equal((await dialog.locator('[data-testid="queue-progress"]').textContent()).trim(), '安装完成');
    const shownRecord = await page.evaluate(() => JSON.stringify(window.showQueue));
    assert.equal(await dialog.locator('.queue-dialog__phone.done').count(), 3, shownRecord);
    const record = await page.evaluate(() => {
      const r = window.showQueue;
      return { count: r.count, total: r.total };
    });
    assert.deepEqual(record, { count: 6, total: 6 });
    for (const udid of phones) {
      const list = await apps(udid);
      assert.ok(list.includes('com.example.alpha') && list.includes('com.example.beta'), `${udid}: ${list}`);
    }
    // The queue button lists the run; "完成" takes the finished run out of the queue.
    await page.locator('[data-testid="queue-button"]').waitFor({ timeout: 5000 });
    await dialog.locator('[data-testid="queue-finish"]').click();
    await page.locator('[data-testid="queue-button"]').waitFor({ state: 'detached', timeout: 5000 });

    // A cancelled file dialog makes no run.
    await openMenu(page, phones[2]);
    await menu(page).locator('.menu-item[data-key="installIPA"]').click();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await dialog.count(), 0);

    // Two install lines refused by the helper: those pairs show its text, their phones turn red,
    // the run still ends with every pair answered.
    for (const command of ['APP, INSTALL', 'APP, INSTALL_TUNNEL'])
      await install.sim({ cmd: 'line_fault', command, kind: 'fail', text: '安装空间不足', times: 2 });
    await menu(page).waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
    await openMenu(page, phones[0]);
    await openMenu(page, phones[1], ['Control']);
    await openMenu(page, phones[2], ['Control']);
    await menu(page).locator('.menu-item[data-key="installIPA"]').click();
    await dialog.waitFor({ timeout: 10000 });
    await dialog.locator('[data-testid="queue-start"]').click();
    await eventually('second run done', async () => (await dialog.getAttribute('data-status')) === 'done', 60000);
    const statuses = await page.evaluate(() => Object.values(window.showQueue.installStatus).flat());
    assert.equal(statuses.length, 6);
    const failed = statuses.filter((s) => s.type !== 1);
    assert.equal(failed.length, 2, JSON.stringify(statuses));
    for (const s of failed) assert.ok(s.type === -1 && s.text.includes('安装空间不足'), JSON.stringify(s));
    const redPhones = await dialog.locator('.queue-dialog__phone.failed').count();
    assert.ok(redPhones >= 1 && redPhones <= 2, `red phones ${redPhones}`);
    assert.equal(await dialog.locator('.queue-dialog__phone.failed').count() + (await dialog.locator('.queue-dialog__phone.done').count()), 3);
    await dialog.locator('[data-testid="queue-finish"]').click();
    await install.sim({ cmd: 'clear_faults' });

    // Import of a.JPG and b.mov to two phones: four album entries, pair by pair.
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.storage.devicesStore.clearSelect());
    await openMenu(page, phones[0]);
    await openMenu(page, phones[1], ['Control']);
    await menu(page).locator('.menu-item[data-key="pushFile"]').click();
    const importDialog = page.locator('[data-testid="queue-dialog-file"]');
    await importDialog.waitFor({ timeout: 10000 });
    await importDialog.locator('[data-testid="queue-start"]').click();
    await eventually('import done', async () => (await importDialog.getAttribute('data-status')) === 'done', 60000);
    assert.equal((await importDialog.locator('[data-testid="queue-progress"]').textContent()).trim(), '传输完成');
    for (const udid of phones.slice(0, 2)) {
      const album = (await install.sim({ cmd: 'phone', udid })).phone.album;
      assert.deepEqual(album.map((a) => a.kind), ['photo', 'video'], `${udid} album; program output:\n${output.split('\n').slice(-15).join('\n')}`);
    }
    assert.deepEqual((await install.sim({ cmd: 'phone', udid: phones[2] })).phone.album, []);
  } catch (error) {
    console.error(browser.messages.slice(-40).join('\n'));
    console.error(output.split('\n').slice(-20).join('\n'));
    throw error;
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
    await rm(dir, { recursive: true, force: true });
  }
});
