// Helpers of the wall's end-to-end tests: the program's log, waiting for a condition, a phone's
// cell, and phones added to phone-sim one after another (so their numbers follow that order).
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';

// The program's current log file (logs/*_rCURRENT.log in the installation folder; flushed every second).
export async function programLog(install) {
  const dir = path.join(install.folder, 'logs');
  const names = (await readdir(dir).catch(() => [])).filter((n) => n.endsWith('_rCURRENT.log'));
  let text = '';
  for (const n of names) text += await readFile(path.join(dir, n), 'utf8');
  return text;
}

export const cellOf = (page, serial) => page.locator(`.areaSelectItem[data-only-serial="${serial}"]`);

export async function eventually(what, check, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: not within ${timeout} ms (last ${JSON.stringify(last)})`);
}

// Adds [udid, product_type] phones one after another, each once its cell is on the wall.
export async function addPhones(install, page, phones) {
  for (const [udid, product_type] of phones) {
    await install.sim({ cmd: 'add_phone', udid, name: udid.slice(-2), product_type });
    await cellOf(page, udid).waitFor({ timeout: 90000 });
  }
  return phones.map(([udid]) => udid);
}

export const simPhone = async (install, udid) => (await install.sim({ cmd: 'phone', udid })).phone;
