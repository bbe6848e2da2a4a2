// wall-bench: what the live wall costs in a browser, beside the least a browser can spend on the
// same pictures. For each wall size N it runs the Release program (browser face) with phone-sim as
// its device helper and N phones, twice:
//   page  — the program's own page in headless Chromium, in a viewport where every cell is drawn;
//   floor — this bench holds the client-center connection itself, asks every phone for the stream
//           the page asked for (size, quality, frame rate), and shows a bare page of N <img> of the
//           announced stream addresses at the page's tile size, in the same viewport.
// From the moment every tile shows a picture it measures, in each run:
//   - CPU time of every Chromium process (the browser and all its children), percent of one core,
//     over --seconds of plain viewing; the program's CPU over the same seconds (page run only);
//   - tile_fps: frames painted per tile per second, mean over the tiles. phone-sim draws each
//     frame's number into the picture (--frame-mark); the bench reads it at every tile from
//     Chromium's screencast frames for another --seconds and counts the changes it sees, so only
//     what Chromium painted counts. Screencast frames are decoded in a second browser whose CPU is
//     not counted.
//   - rss_mib: the program's peak resident memory in the page run.
// Last, one line per N:
//   wall N=<n> tile_fps=<> floor_tile_fps=<> page_cpu_pct=<> floor_cpu_pct=<> native_cpu_pct=<> rss_mib=<>
//
//   bench/wall-bench [--n 25,50,100] [--seconds 30] [--width 2560] [--screencast-scale 0.5]
//                    [--trace <file prefix>]  (also keeps and sums up 10 s of Chromium's trace)
// (bench/wall-bench builds what it needs and calls this file; VANTREL_PROGRAM and PHONE_SIM name
// the built programs, CHROMIUM the browser.)
import { readFile, readdir } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs';
import { Installation } from '../tests/e2e/program.mjs';
import { chromiumOptions, pageReady } from '../tests/e2e/page.mjs';

// The frame mark as phone-sim draws it: a strip 1/10 of the picture high along the top, cut into
// 10 blocks: white, the frame number's low 8 bits from the highest (white = 1), black.
const MARK_BLOCKS = 10;
const MARK_BITS = 8;
const MARK_STRIP = 10;

const PRODUCT = 'iPhone14,2';
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function options(argv) {
  const o = { n: [25, 50, 100], seconds: 30, width: 2560, screencastScale: 0.5 };
  for (let i = 0; i < argv.length; i++) {
    const [name, inline] = argv[i].split('=', 2);
    const value = inline ?? argv[++i];
    if (name === '--n') o.n = value.split(',').map(Number);
    else if (name === '--seconds') o.seconds = Number(value);
    else if (name === '--width') o.width = Number(value);
    else if (name === '--screencast-scale') o.screencastScale = Number(value);
    else if (name === '--trace') o.trace = value;
    else throw new Error(`unknown option ${name} (--n 25,50,100 --seconds 30 --width 2560)`);
  }
  if (o.n.some((n) => !(n > 0)) || !(o.seconds > 0) || !(o.width > 0)) throw new Error('bad option value');
  return o;
}

const log = (...a) => console.error('wall-bench:', ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(what, check, timeout = 120000, every = 250) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(every);
  }
  throw new Error(`${what}: not within ${timeout} ms (last ${JSON.stringify(last)})`);
}

// ------------------------------------------------------------------ processes and their CPU

async function procStat(pid) {
  try {
    const text = await readFile(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// The CPU ticks of `root` and every process below it.
async function treeTicks(root) {
  const stats = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = await procStat(entry);
    if (s) stats.set(Number(entry), s);
  }
  const inTree = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, s] of stats)
      if (!inTree.has(pid) && inTree.has(s.ppid)) {
        inTree.add(pid);
        grew = true;
      }
  }
  const ticks = new Map();
  for (const pid of inTree) if (stats.has(pid)) ticks.set(pid, stats.get(pid).ticks);
  return ticks;
}

// CPU of a process tree over a span: processes that began inside it count whole, those that
// ended inside it are lost (Chromium keeps its processes while a page is shown).
function cpuPercent(before, after, seconds) {
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return (100 * ticks) / CLK_TCK / seconds;
}

// The same, by Chromium's process type (--type=renderer, gpu-process, utility; the browser has none).
async function cpuByType(before, after, seconds) {
  const out = {};
  for (const [pid, t] of after) {
    const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    const type = /--type=([^\s\0]+)/.exec(cmd)?.[1] ?? 'browser';
    const sub = /--utility-sub-type=([^\s\0]+)/.exec(cmd)?.[1];
    const key = sub ? `${type}:${sub.split('.').at(-1)}` : type;
    out[key] = (out[key] ?? 0) + (100 * (t - (before.get(pid) ?? 0))) / CLK_TCK / seconds;
  }
  for (const k of Object.keys(out)) out[k] = Math.round(out[k] * 10) / 10;
  return out;
}

// Launches a Chromium and answers it with its browser process: the child of this process that
// was not there before.
async function launchMeasured() {
  const children = async () => {
    const out = new Set();
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      const s = await procStat(entry);
      if (s && s.ppid === process.pid) out.add(Number(entry));
    }
    return out;
  };
  const before = await children();
  const browser = await chromium.launch({ ...chromiumOptions, viewport: undefined });
  const fresh = [...(await children())].filter((pid) => !before.has(pid));
  if (fresh.length !== 1) {
    await browser.close();
    throw new Error(`cannot tell the browser's process (${fresh.length} new children)`);
  }
  return { browser, pid: fresh[0] };
}

async function peakRssMib(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const kib = Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
  return kib / 1024;
}

// ------------------------------------------------------------------ reading the marks

// A browser of its own that decodes screencast frames and reads the marks at given rectangles.
async function openDecoder() {
  const browser = await chromium.launch({ ...chromiumOptions, viewport: undefined });
  const page = await browser.newPage();
  await page.evaluate(
    ({ blocks, bits, strip }) => {
      window.readMarks = async (b64, rects) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const g = canvas.getContext('2d', { willReadFrequently: true });
        g.drawImage(bitmap, 0, 0);
        return rects.map(([x, y, w, h]) => {
          const row = Math.round(y + h / strip / 2);
          const x0 = Math.round(x);
          const width = Math.max(1, Math.round(w));
          if (x0 < 0 || row < 0 || x0 + width > bitmap.width || row >= bitmap.height) return -1;
          const px = g.getImageData(x0, row, width, 1).data;
          const lum = (i) => {
            const at = Math.min(width - 1, Math.floor(((i + 0.5) * width) / blocks)) * 4;
            return (px[at] + px[at + 1] + px[at + 2]) / 3;
          };
          const levels = [];
          for (let i = 0; i < blocks; i++) {
            const l = lum(i);
            if (l > 190) levels.push(1);
            else if (l < 65) levels.push(0);
            else return -1;
          }
          if (levels[0] !== 1 || levels[blocks - 1] !== 0) return -1;
          let v = 0;
          for (let i = 1; i <= bits; i++) v = (v << 1) | levels[i];
          return v;
        });
      };
    },
    { blocks: MARK_BLOCKS, bits: MARK_BITS, strip: MARK_STRIP },
  );
  return { read: (b64, rects) => page.evaluate(([d, r]) => window.readMarks(d, r), [b64, rects]), close: () => browser.close() };
}

// The tiles' picture rectangles in the viewport (CSS pixels).
const tileRects = (page, selector) =>
  page.evaluate((sel) => [...document.querySelectorAll(sel)].map((img) => {
    const r = img.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height];
  }), selector);

// Screencast for `seconds`: every frame's marks, read at the tiles. Answers per tile the changes
// seen, the frames phone-sim advanced between the first and last reading, and the screencast rate.
async function countPaintedFrames(page, decoder, rects, seconds, screencastScale) {
  const cdp = await page.context().newCDPSession(page);
  const readings = rects.map(() => []);
  const pending = [];
  let frames = 0;
  let measuring = false;
  cdp.on('Page.screencastFrame', ({ data, metadata, sessionId }) => {
    cdp.send('Page.screencastFrameAck', { sessionId }).catch(() => {});
    if (!measuring) return;
    const frame = frames++;
    // Screencast pixels per CSS pixel (1 unless Chromium scaled the frame down).
    const k = metadata.deviceWidth ? sizeOf(data).width / metadata.deviceWidth : 1;
    const top = metadata.offsetTop || 0;
    pending.push(
      decoder
        .read(data, rects.map(([x, y, w, h]) => [x * k, (y + top) * k, w * k, h * k]))
        // Decoding runs concurrently: each reading goes to its frame's place.
        .then((values) => values.forEach((v, i) => (readings[i][frame] = v))),
    );
  });
  const viewport = page.viewportSize();
  await cdp.send('Page.startScreencast', {
    format: 'jpeg',
    quality: 90,
    everyNthFrame: 1,
    maxWidth: Math.round(viewport.width * screencastScale),
    maxHeight: Math.round(viewport.height * screencastScale),
  });
  await sleep(1000);
  measuring = true;
  const started = Date.now();
  await sleep(seconds * 1000);
  measuring = false;
  const elapsed = (Date.now() - started) / 1000;
  await cdp.send('Page.stopScreencast');
  await Promise.all(pending);
  await cdp.detach();
  if (process.env.WALL_BENCH_TRACE) log('tile 0 readings', JSON.stringify(readings[0]));
  const perTile = readings.map((values) => {
    let changes = 0;
    let advanced = 0;
    let last = null;
    let unread = 0;
    for (const v of values) {
      if (v === undefined || v < 0) {
        unread += 1;
        continue;
      }
      // A newer frame counts once however many it skipped; now and then Chromium paints the frame
      // before the one it has just shown again for a moment: that step back is not a new frame.
      const step = last === null ? 0 : (v - last + 256) % 256;
      if (last === null || (step > 0 && step < 128)) {
        if (last !== null) {
          changes += 1;
          advanced += step;
        }
        last = v;
      }
    }
    return { changes, advanced, unread, readings: values.length };
  });
  return { perTile, elapsed, screencastFps: frames / elapsed };
}

// Width and height of a JPEG from its first frame header (SOF0..SOF15 but the DHT/JPG/DAC ones).
function sizeOf(b64) {
  const b = Buffer.from(b64.slice(0, 4096), 'base64');
  let i = 2;
  while (i + 9 < b.length) {
    if (b[i] !== 0xff) return { width: 0, height: 0 };
    const marker = b[i + 1];
    const length = b.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker))
      return { height: b.readUInt16BE(i + 5), width: b.readUInt16BE(i + 7) };
    i += 2 + length;
  }
  return { width: 0, height: 0 };
}

// Waits until every tile shows a readable mark in a screenshot-like screencast frame.
async function everyTileShowsPictures(page, decoder, selector, n) {
  return eventually(
    'every tile shows a picture',
    async () => {
      const rects = await tileRects(page, selector);
      if (rects.length !== n) return null;
      const shot = await page.screenshot({ type: 'jpeg', quality: 90 });
      const values = await decoder.read(shot.toString('base64'), rects);
      const unread = values.filter((v) => v < 0).length;
      return unread === 0 ? rects : null;
    },
    180000,
    1000,
  );
}

// --trace: 10 s of Chromium's performance trace, kept in `file`, and where the time went by thread
// and event (complete events summed, nested ones included, so the figures overlap).
async function tracePage(browser, page, file) {
  await browser.startTracing(page, {
    path: file,
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'cc', 'gpu', 'viz', 'toplevel'],
  });
  await sleep(10000);
  await browser.stopTracing();
  const trace = JSON.parse(await readFile(file, 'utf8'));
  const events = trace.traceEvents ?? trace;
  const threads = new Map();
  for (const e of events)
    if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const sums = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    const key = `${threads.get(`${e.pid}:${e.tid}`) ?? e.tid} ${e.name}`;
    sums.set(key, (sums.get(key) ?? 0) + e.dur);
  }
  const top = [...sums].sort((a, b) => b[1] - a[1]).slice(0, 40);
  log(`trace ${file}: ms per 10 s by thread and event`);
  for (const [key, us] of top) log(`  ${(us / 1000).toFixed(0).padStart(7)}  ${key}`);
}

// ------------------------------------------------------------------ one run

async function startProgram(n) {
  const install = await Installation.create({ phones: 0, env: { VANTREL_LOG: 'warn' } });
  install.env.VANTREL_HELPER_ARGS += ' --frame-mark --threads 4';
  const run = await install.start();
  return { install, run };
}

async function addPhones(install, n) {
  const udids = [];
  for (let i = 0; i < n; i++) {
    const udid = `00008101-${(0xbe0c0000 + i).toString(16).toUpperCase().padStart(16, '0')}`;
    await install.sim({ cmd: 'add_phone', udid, name: `B${i}`, product_type: PRODUCT });
    udids.push(udid);
  }
  return udids;
}

async function streamSettings(install, udids) {
  const seen = new Map();
  for (const udid of udids) {
    const p = (await install.sim({ cmd: 'phone', udid })).phone;
    const key = JSON.stringify(p.stream ?? { width: p.frame_width, height: p.frame_height });
    seen.set(key, (seen.get(key) ?? 0) + 1);
  }
  return Object.fromEntries(seen);
}

// Grows the viewport's height until every cell lies inside it.
async function fitViewport(page, width, selector, n) {
  let height = 1000;
  for (let round = 0; round < 6; round++) {
    await page.setViewportSize({ width, height });
    await sleep(800);
    const rects = await tileRects(page, selector);
    const bottom = Math.max(0, ...rects.map(([, y, , h]) => y + h));
    const inside = rects.filter(([x, y, w, h]) => y >= 0 && y + h <= height && x >= 0 && x + w <= width).length;
    if (rects.length === n && inside === n) return height;
    height = Math.max(height, Math.ceil(bottom + 600));
  }
  throw new Error(`cannot fit ${n} cells in a viewport ${width} wide`);
}

async function measure(page, browserPid, decoder, selector, n, seconds, programPid, screencastScale) {
  const rects = await everyTileShowsPictures(page, decoder, selector, n);
  const before = await treeTicks(browserPid);
  const programBefore = programPid ? await procStat(programPid) : null;
  const started = Date.now();
  await sleep(seconds * 1000);
  const elapsed = (Date.now() - started) / 1000;
  const after = await treeTicks(browserPid);
  const programAfter = programPid ? await procStat(programPid) : null;
  const cpu = cpuPercent(before, after, elapsed);
  const cpuByProcess = await cpuByType(before, after, elapsed);
  const nativeCpu = programPid ? (100 * (programAfter.ticks - programBefore.ticks)) / CLK_TCK / elapsed : null;
  const painted = await countPaintedFrames(page, decoder, rects, seconds, screencastScale);
  const fps = painted.perTile.map((t) => t.changes / painted.elapsed);
  const sourceFps = painted.perTile.map((t) => t.advanced / painted.elapsed);
  const unread = painted.perTile.reduce((s, t) => s + t.unread, 0);
  const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
  return {
    tileFps: mean(fps),
    minTileFps: Math.min(...fps),
    sourceFps: mean(sourceFps),
    screencastFps: painted.screencastFps,
    unread,
    cpu,
    cpuByProcess,
    nativeCpu,
  };
}

async function pageRun(n, o, decoder) {
  const { install, run } = await startProgram(n);
  const { browser, pid: browserPid } = await launchMeasured();
  try {
    const page = await browser.newPage({ viewport: { width: o.width, height: 1000 } });
    await page.goto(run.url);
    await pageReady(page);
    const udids = await addPhones(install, n);
    const selector = '.areaSelectItem img.screen-img';
    await eventually('every cell on the wall', async () => (await page.locator('.areaSelectItem').count()) === n);
    await fitViewport(page, o.width, selector, n);
    const settings = await page.evaluate(() => {
      const c = window.storage.config;
      return { monitorSize: c.monitor.size, monitorQuality: c.monitor.quality, smailFps: c.smailFps };
    });
    // Answers true, or the cells still without a picture (their key, state and source).
    await eventually('every picture loaded', () =>
      page.evaluate((sel) => {
        const cells = [...document.querySelectorAll('.areaSelectItem')];
        const missing = cells.filter((c) => {
          const img = c.querySelector(sel.split(' ').at(-1));
          return !img || !img.complete || !img.naturalWidth;
        });
        if (missing.length === 0 && cells.length > 0) return true;
        return missing.slice(0, 5).map((c) => [c.dataset.onlySerial, c.className, c.querySelector('.cell-overlay')?.dataset.state ?? '', c.querySelector('img')?.src ?? '']);
      }, selector).then((v) => (v === true ? true : (log('no picture yet', JSON.stringify(v)), false))),
    );
    const viewport = page.viewportSize();
    const tile = (await tileRects(page, selector))[0];
    const result = await measure(page, browserPid, decoder, selector, n, o.seconds, run.child.pid, o.screencastScale);
    result.rssMib = await peakRssMib(run.child.pid);
    if (o.trace) await tracePage(browser, page, `${o.trace}-page-${n}.json`);
    result.streams = await streamSettings(install, udids);
    return { result, settings, viewport, tile };
  } finally {
    await browser.close();
    await run.stop();
    await install.remove();
  }
}

// The page's side of the client center, held by the bench: the latest stream address per phone.
async function holdClientCenter(run) {
  const reply = await run.call('get_ws_port');
  const port = Number(reply.value);
  if (!reply.ok || !port) throw new Error(`get_ws_port: ${JSON.stringify(reply)}`);
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  const urls = new Map();
  socket.addEventListener('message', (e) => {
    if (typeof e.data !== 'string') return;
    const [recordText, url] = e.data.split('&&');
    try {
      const record = JSON.parse(recordText);
      if (record.serial && url && url.length >= 40) urls.set(String(record.serial), url);
    } catch {
      // not an announcement
    }
  });
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve, { once: true });
    socket.addEventListener('error', () => reject(new Error('cannot reach the client center')), { once: true });
  });
  return { socket, urls };
}

async function floorRun(n, o, decoder, fromPage) {
  const { install, run } = await startProgram(n);
  const { browser, pid: browserPid } = await launchMeasured();
  let center = null;
  try {
    center = await holdClientCenter(run);
    const udids = await addPhones(install, n);
    await eventually('every phone announced', () => udids.every((u) => center.urls.has(u)));
    const { monitorSize, monitorQuality, smailFps } = fromPage.settings;
    for (const serial of udids)
      center.socket.send(
        JSON.stringify({ code: 1, delay: 0, serial, size_scale: monitorSize, bit_rate: monitorQuality, fps_model: smailFps, screen_model: 0, event: [], screen_off: 2 }),
      );
    const [, , w, h] = fromPage.tile;
    const imgs = udids.map((u) => `<img src="${center.urls.get(u)}" style="width:${w}px;height:${h}px">`).join('');
    const page = await browser.newPage({ viewport: fromPage.viewport });
    await page.setContent(
      `<!doctype html><html><body style="margin:0;background:#fff;display:flex;flex-wrap:wrap;gap:8px;align-content:flex-start">${imgs}</body></html>`,
    );
    const selector = 'img';
    await eventually('every picture loaded', () =>
      page.evaluate(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0)),
    );
    const inside = await tileRects(page, selector);
    if (inside.some(([x, y, ww, hh]) => y + hh > fromPage.viewport.height || x + ww > fromPage.viewport.width))
      throw new Error('the bare page does not fit the viewport');
    const result = await measure(page, browserPid, decoder, selector, n, o.seconds, null, o.screencastScale);
    result.streams = await streamSettings(install, udids);
    if (o.trace) await tracePage(browser, page, `${o.trace}-floor-${n}.json`);
    return { result };
  } finally {
    center?.socket.close();
    await browser.close();
    await run.stop();
    await install.remove();
  }
}

const f1 = (v) => (v === null || v === undefined ? 'n/a' : v.toFixed(1));
const f2 = (v) => v.toFixed(2);

async function main() {
  const o = options(process.argv.slice(2));
  const decoder = await openDecoder();
  const lines = [];
  try {
    for (const n of o.n) {
      log(`N=${n}: page run`);
      const page = await pageRun(n, o, decoder);
      log(`N=${n}: page`, JSON.stringify({ ...page.result, settings: page.settings, viewport: page.viewport, tile: page.tile }));
      log(`N=${n}: floor run`);
      const floor = await floorRun(n, o, decoder, page);
      log(`N=${n}: floor`, JSON.stringify(floor.result));
      const p = page.result;
      const fl = floor.result;
      if (Math.min(p.screencastFps, fl.screencastFps) < 1.5 * Math.max(p.sourceFps, fl.sourceFps))
        log(`N=${n}: the screencast (${f1(p.screencastFps)} / ${f1(fl.screencastFps)} fps) is slower than 1.5 times the tiles' rate: tile_fps is capped by it`);
      const line =
        `wall N=${n} tile_fps=${f2(p.tileFps)} floor_tile_fps=${f2(fl.tileFps)} page_cpu_pct=${f1(p.cpu)} ` +
        `floor_cpu_pct=${f1(fl.cpu)} native_cpu_pct=${f1(p.nativeCpu)} rss_mib=${f1(p.rssMib)}`;
      log(line);
      lines.push(line);
    }
  } finally {
    await decoder.close();
  }
  for (const line of lines) console.log(line);
}

main().catch((error) => {
  console.error(`wall-bench: ${error.stack ?? error}`);
  process.exit(1);
});
