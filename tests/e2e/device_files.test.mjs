// Phone information files in the real program with phone-sim: a tag change writes a backup into
// the program folder's backupData, the panel's export icon saves a ".vt" file into the Download
// folder, and importing it into a fresh profile (one phone plugged in, one never seen there)
// restores names, numbers, notes and tags.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDecipheriv } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { Installation } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { eventually } from './wall.mjs';

const until = (what, check, timeout = 60000) => eventually(what, check, timeout);

// The page's ".vt" constants, as the page build reads them.
const env = readFileSync(new URL('../../web/.env', import.meta.url), 'utf8');
const constant = (name) => new RegExp(`^${name}=(\\S+)$`, 'm').exec(env)[1];
function decode(hex) {
  const iv = Buffer.concat([Buffer.from(constant('VITE_VT_IV')), Buffer.alloc(1)]);
  const d = createDecipheriv('aes-128-cbc', Buffer.from(constant('VITE_VT_KEY')), iv);
  return JSON.parse(Buffer.concat([d.update(Buffer.from(hex.trim(), 'hex')), d.final()]).toString('utf8'));
}

const A = '00008110-000A11110000A001';
const B = '00008110-000B22220000B002';

const phonesOf = (page) =>
  page.evaluate(() =>
    window.storage.devicesStore.deviceList.map((p) => ({ serial: p.serial, sort: p.sort, name: p.name, remark: p.remark })),
  );

test('a tag change writes a backup; export, then import into a fresh profile', { timeout: 600000 }, async () => {
  const browser = await openBrowser();
  const first = await Installation.create();
  let exported;
  try {
    const run = await first.start();
    try {
      const page = await browser.page(run.at('/'));
      await pageReady(page);
      await first.sim({ cmd: 'add_phone', udid: A, name: 'Phone A' });
      await first.sim({ cmd: 'add_phone', udid: B, name: 'Phone B' });
      await until('two phones', async () => (await phonesOf(page)).length === 2);
      await page.evaluate(
        ([a, b]) => {
          const devices = window.storage.devicesStore;
          devices.changeDeviceInfoAndSave([devices.devices[a]], { sort: 21, name: '客服 A', remark: '备注：早班' });
          devices.changeDeviceInfoAndSave([devices.devices[b]], { sort: 22, name: '客服 B', remark: '' });
          window.storage.tagsStore.addTag('早班', [a, b]);
        },
        [A, B],
      );

      // The tag change's backup, named by today's slot, holding the tag.
      const backups = path.join(first.folder, 'backupData');
      const [name] = await until('a backup file', async () => {
        const names = await readdir(backups).catch(() => []);
        return names.length > 0 && names;
      });
      assert.match(name, /^\d{4}-\d{2}-\d{2}_\d+-\d+\.vt$/);
      const backup = await until('the backup with the tag', async () => {
        const content = decode(await readFile(path.join(backups, name), 'utf8'));
        return content.groups.some((g) => g.name === '早班') && content;
      });
      assert.deepEqual(Object.keys(backup), ['info', 'groups']);

      // Export through the tag panel's icon; the note and number are in the file.
      await page.locator('[data-test="device-info-export"]').click();
      const downloads = String((await run.call('plugin:path|resolve_directory', { directory: 'Download' })).value);
      exported = await until('the exported file', async () => {
        const names = await readdir(downloads).catch(() => []);
        return names.includes('手机信息.vt') && path.join(downloads, '手机信息.vt');
      });
      const content = decode(await readFile(exported, 'utf8'));
      assert.equal(content.info[A].remark, '备注：早班');
      assert.deepEqual(content.groups.map((g) => [g.name, g.ids]), [['早班', [A, B]]]);
      exported = { text: await readFile(exported, 'utf8') };
    } finally {
      await run.stop();
    }
  } finally {
    await first.remove();
  }

  // A fresh profile on "another PC": phone A is plugged in, phone B never was.
  const second = await Installation.create();
  try {
    const run = await second.start();
    try {
      const page = await browser.page(run.at('/'));
      await pageReady(page);
      await second.sim({ cmd: 'add_phone', udid: A, name: 'Phone A' });
      await until('phone A', async () => (await phonesOf(page)).length === 1);
      const chooser = page.waitForEvent('filechooser');
      await page.locator('[data-test="device-info-import"]').click();
      await (await chooser).setFiles({ name: '手机信息.vt', mimeType: 'text/plain', buffer: Buffer.from(exported.text) });
      await until('A renamed', async () => (await phonesOf(page))[0]?.name === '客服 A');
      assert.deepEqual(await phonesOf(page), [{ serial: A, sort: 21, name: '客服 A', remark: '备注：早班' }]);
      const tags = await until('the tag', () =>
        page.evaluate(() => window.storage.tagsStore.userTags.map((t) => ({ name: t.name, ids: [...t.ids] }))).then((t) => t.length && t),
      );
      assert.deepEqual(tags, [{ name: '早班', ids: [A, B] }]);

      // B arrives for the first time and gets its name and number from the file.
      await second.sim({ cmd: 'add_phone', udid: B, name: 'Phone B' });
      await until('B with its saved details', async () => {
        const b = (await phonesOf(page)).find((p) => p.serial === B);
        return b && b.name === '客服 B' && b.sort === 22;
      });
      assert.deepEqual(browser.messages.filter((m) => m.startsWith('pageerror')), []);
    } finally {
      await run.stop();
    }
  } finally {
    await second.remove();
    await browser.close();
  }
});
