// The wall benchmark still runs from end to end with the test build (two phones, two seconds of
// each measure): both runs show every tile's pictures, the frame marks are read from Chromium's
// screencast, and it ends with its one figure line. Its figures are not judged here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const bench = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../bench/wall_bench.mjs');

test('wall-bench runs with two phones and prints its line', async () => {
  const child = spawn(process.execPath, ['--experimental-websocket', '--no-warnings', bench, '--n', '2', '--seconds', '2'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, err);
  const line = out.trim().split('\n').at(-1);
  const m =
    /^wall N=2 tile_fps=([\d.]+) floor_tile_fps=([\d.]+) page_cpu_pct=([\d.]+) floor_cpu_pct=([\d.]+) native_cpu_pct=([\d.]+) rss_mib=([\d.]+)$/.exec(
      line,
    );
  assert.ok(m, `${line}\n${err}`);
  const [tile, floorTile, , , , rss] = m.slice(1).map(Number);
  assert.ok(tile > 0 && floorTile > 0, `frames were counted in both runs: ${line}`);
  assert.ok(rss > 0, line);
  // Both runs asked phone-sim for the same streams.
  const streams = [...err.matchAll(/"streams":(\{[^}]*\}[^}]*\})/g)].map((s) => s[1]);
  assert.equal(streams.length, 2, err);
  assert.equal(streams[0], streams[1], err);
});
