// The page's phones and tags in the real program with phone-sim as the helper: phones plugged in
// and unplugged through phone-sim's control socket reach the page as the client center announces
// them, are numbered and saved in device.db, stay known offline, return with their numbers, and
// the tags store works through its window paths and its panel.
// The page reads the client center's announcements on its own channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { Installation, brandCode, freePort, jsonLineCommand } from './program.mjs';
import { openBrowser, pageReady } from './page.mjs';
import { eventually } from './wall.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const until = (what, check, timeout = 60000) => eventually(what, check, timeout);

const simControl = (port, command) => jsonLineCommand(port, command, 'phone-sim');

const connected = (page) =>
  page.evaluate(() =>
    window.storage.devicesStore.deviceList.map((p) => ({ serial: p.serial, sort: p.sort, name: p.name, model: p.model, status: p.status })),
  );

async function rows(run, install, query) {
  const file = path.join(install.root, 'data', brandCode, 'device.db');
  const reply = await run.call('plugin:sql|select', { db: `sqlite:${file}`, query });
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.value;
}

test('phones arrive, leave, return and are saved; tags through the store and the panel', { timeout: 600000 }, async () => {
  const control = await freePort();
  const install = await Installation.create({ phones: 0, env: { VANTREL_HELPER_ARGS: `--phones=0 --control-port=${control}` } });
  const browser = await openBrowser();
  let run = await install.start();
  try {
    const page = await browser.page(run.at('/'));
    await pageReady(page);

    // A fresh profile: device.db with both tables at their last versions.
    const dbFile = path.join(install.root, 'data', brandCode, 'device.db');
    await until('device.db', () => existsSync(dbFile));
    await until('the version records', async () => (await rows(run, install, 'SELECT * FROM __schema_version')).length === 2);
    assert.deepEqual(
      await rows(run, install, 'SELECT table_name, version FROM __schema_version ORDER BY table_name'),
      [
        { table_name: 'device', version: 4 },
        { table_name: 'localTags', version: 3 },
      ],
    );

    // Two phones arrive as 01 and 02, named by model, and are saved.
    const a = (await simControl(control, { cmd: 'add_phone', name: 'Phone A', product_type: 'iPhone14,2' })).udid;
    await until('phone A', async () => (await connected(page)).length === 1);
    const b = (await simControl(control, { cmd: 'add_phone', name: 'Phone B', product_type: 'iPhone15,3' })).udid;
    const list = await until('two phones', async () => {
      const l = await connected(page);
      return l.length === 2 && l.every((p) => p.status === 'online') && l;
    });
    assert.deepEqual(
      list.map((p) => [p.serial, p.sort, p.name === p.model]),
      [
        [a, 1, true],
        [b, 2, true],
      ],
    );
    const saved = await until('both rows', async () => {
      const r = await rows(run, install, 'SELECT * FROM device ORDER BY sort');
      return r.length === 2 && r.every((row) => row.intranetIp === '') && r;
    });
    for (const row of saved) {
      assert.equal(row.mode, 0);
      assert.equal(row.userDelete, 0);
      assert.equal(row.horizontalScreenReset, 0);
    }
    const sizes = await page.evaluate(() => window.storage.devicesStore.deviceList.map((p) => [p.sourceWidth, p.sourceHeight]));
    for (const [w, h] of sizes) assert.ok(w > 0 && h > 0, `source size ${w}x${h}`);

    // One unplugged leaves the connected phones and stays known offline with its name and number.
    await simControl(control, { cmd: 'remove_phone', udid: b });
    await until('phone B gone', async () => (await connected(page)).length === 1);
    const offline = await page.evaluate(() => window.storage.offlineStore.devices.map((p) => [p.onlySerial, p.sort]));
    assert.deepEqual(offline, [[b, 2]]);

    // Across a reload, and when plugged back, it keeps its name and number.
    await page.evaluate(() => window.storage.devicesStore.changeDeviceInfoAndSave([window.storage.devicesStore.deviceList[0]], { name: 'Desk A' }));
    await until('the new name saved', async () => (await rows(run, install, `SELECT name FROM device WHERE onlySerial = '${a}'`))[0]?.name === 'Desk A');
    await page.reload();
    await pageReady(page);
    await until('phone A back after the reload', async () => {
      const l = await connected(page);
      return l.length === 1 && l[0].name === 'Desk A' && l[0].sort === 1;
    });
    assert.deepEqual(
      await page.evaluate(() => window.storage.offlineStore.devices.map((p) => [p.onlySerial, p.sort])),
      [[b, 2]],
    );
    // An unplugged phone of phone-sim is plugged back by a replug.
    await simControl(control, { cmd: 'replug', udid: b });
    await until('phone B back as 02', async () => (await connected(page)).some((p) => p.serial === b && p.sort === 2));

    // Tags through their window paths, as the Open API calls them.
    const tagResult = await page.evaluate(
      ([first, second]) => {
        const tags = window.storage.tagsStore;
        const fail = (f) => {
          try {
            f();
            return 'ok';
          } catch (e) {
            return e.message;
          }
        };
        const out = {};
        out.add = fail(() => tags.addTag('A', [first]));
        out.dup = fail(() => tags.addTag('A'));
        fail(() => tags.addTag('B', [second]));
        fail(() => tags.addTag('C'));
        out.renameOnto = fail(() => tags.renameTag('B', 'C'));
        tags.removeTag('全部手机');
        for (let i = 3; i < 99; i++) tags.addTag(`t${i}`);
        out.limit = fail(() => tags.addTag('one more'));
        for (let i = 3; i < 99; i++) tags.removeTag(`t${i}`);
        out.all = tags.allTags.map((t) => [t.name, t.ids.length]);
        return out;
      },
      [a, b],
    );
    assert.deepEqual(tagResult, {
      add: 'ok',
      dup: '已存在',
      renameOnto: '已存在',
      limit: '标签最多99个',
      all: [
        ['全部手机', 2],
        ['未标签手机', 0],
        ['A', 1],
        ['B', 1],
        ['C', 0],
      ],
    });

    // Adding a phone to A writes A last: after a reload the order is B, C, A; dragging A back to
    // the front in the panel stores A, B, C.
    await page.evaluate((first) => window.storage.tagsStore.addDevice('A', [first]), a);
    // (SELECT * reads in storage order, as the page does; the key's index would sort by name.)
    await until('the tags written', async () =>
      JSON.stringify((await rows(run, install, 'SELECT * FROM localTags')).map((r) => r.name)) === '["B","C","A"]',
    );
    await page.reload();
    await pageReady(page);
    const userTags = () => page.evaluate(() => window.storage.tagsStore.userTags.map((t) => t.name));
    await until('tags B, C, A', async () => JSON.stringify(await userTags()) === '["B","C","A"]');
    const handle = (name) => page.locator(`[data-name="${name}"] .tag-drag`);
    await handle('A').waitFor({ timeout: 30000 });
    const from = await handle('A').boundingBox();
    const to = await page.locator('[data-name="B"]').boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    const x = from.x + from.width / 2;
    const y0 = from.y + from.height / 2;
    for (let i = 1; i <= 20; i++) {
      await page.mouse.move(x, y0 + ((to.y + 3 - y0) * i) / 20);
      await sleep(30);
    }
    await page.mouse.up();
    await until('tags A, B, C', async () => JSON.stringify(await userTags()) === '["A","B","C"]');
    await sleep(500);
    await page.reload();
    await pageReady(page);
    await until('A, B, C after a reload', async () => JSON.stringify(await userTags()) === '["A","B","C"]');

    // Removed from the offline list: hidden across a restart, back with its number when plugged in.
    await simControl(control, { cmd: 'remove_phone', udid: b });
    await until('phone B gone again', async () => (await connected(page)).length === 1);
    await page.evaluate((second) => window.storage.offlineStore.remove([second]), b);
    await until('userDelete saved', async () => (await rows(run, install, `SELECT userDelete FROM device WHERE onlySerial = '${b}'`))[0]?.userDelete === 1);
    await run.stop();
    run = await install.start();
    await page.goto(run.at('/'));
    await pageReady(page);
    // The helper started anew with the program: its phones are plugged in again.
    await until('the helper', async () => (await simControl(control, { cmd: 'phones' }).catch(() => null))?.ok);
    await simControl(control, { cmd: 'add_phone', udid: a, name: 'Phone A', product_type: 'iPhone14,2' });
    await until('phone A after the restart', async () => (await connected(page)).length === 1);
    const hidden = await page.evaluate(
      (second) => ({
        all: window.storage.tagsStore.allTag.ids.includes(second),
        drawn: window.storage.devicesStore.renderList.some((p) => p.onlySerial === second),
      }),
      b,
    );
    assert.deepEqual(hidden, { all: false, drawn: false });
    await simControl(control, { cmd: 'add_phone', udid: b, name: 'Phone B', product_type: 'iPhone15,3' });
    await until('phone B back as 02 after its removal', async () => (await connected(page)).some((p) => p.serial === b && p.sort === 2));
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});

test('a first start imports the phones an older page kept in IndexedDB', { timeout: 600000 }, async () => {
  const install = await Installation.create({ phones: 0 });
  const browser = await openBrowser();
  let run = await install.start();
  try {
    const page = await browser.page(run.at('/'));
    await pageReady(page);
    const dbFile = path.join(install.root, 'data', brandCode, 'device.db');
    await until('device.db', () => existsSync(dbFile));
    // An older page's records: one phone in both stores, one only in "deviceOtherInfo".
    await page.evaluate(async () => {
      await window.idbSet('deviceOtherInfo', {
        BOTH: { onlySerial: 'BOTH', serial: 'BOTH', sort: 3, name: 'Kept', userDelete: 0, __proto__x: 1 },
        ONLY: { onlySerial: 'ONLY', serial: 'ONLY', sort: 5, name: 'Gone', userDelete: 0 },
      });
      await new Promise((resolve, reject) => {
        const open = indexedDB.open('deviceDB', 2);
        open.onupgradeneeded = () => open.result.createObjectStore('devices', { keyPath: 'onlySerial' });
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('devices', 'readwrite');
          tx.objectStore('devices').put({ onlySerial: 'BOTH', serial: 'BOTH', sort: 9, name: 'Older', userDelete: 0 });
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
        };
      });
    });
    await run.stop();
    for (const suffix of ['', '-wal', '-shm']) await rm(dbFile + suffix, { force: true });
    run = await install.start();
    await page.goto(run.at('/'));
    await pageReady(page);
    const saved = await until('the imported rows', async () => {
      const r = await rows(run, install, 'SELECT onlySerial, sort, name, userDelete FROM device ORDER BY onlySerial');
      return r.length === 2 && r;
    });
    assert.deepEqual(saved, [
      { onlySerial: 'BOTH', sort: 3, name: 'Kept', userDelete: 0 },
      { onlySerial: 'ONLY', sort: 5, name: 'Gone', userDelete: 1 },
    ]);
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
});
