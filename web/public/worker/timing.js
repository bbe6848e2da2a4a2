// Row timing shared by the page's three timing workers. Each worker keeps a table of runs keyed
// by the phone's onlySerial (by id where no phone is named) and hands every row of a run back
// `delay` − 0.1 ms after the previous one (the first after its own delay), measured with the
// worker's own timers. Plain JavaScript so the worker files can import it as it is served and
// the tests can run it under Node with a fake clock.

const STEP_SHORTEN_MS = 0.1;

/**
 * @param {'actionTime' | 'autoTouch' | 'setTimeoutTask'} kind
 * @param {{ post: (m: object) => void, log?: (...a: unknown[]) => void, now?: () => number,
 *           setTimer?: (f: () => void, ms: number) => unknown, clearTimer?: (t: unknown) => void }} io
 */
export function createTimingTable(kind, io) {
  const post = io.post;
  const log = io.log ?? console.log;
  const now = io.now ?? (() => performance.now());
  const setTimer = io.setTimer ?? ((f, ms) => setTimeout(f, ms));
  const clearTimer = io.clearTimer ?? ((t) => clearTimeout(t));
  /** @type {Map<string, { id: unknown, timer: unknown }>} */
  const table = new Map();

  function run(key, id, rows) {
    const entry = { id, timer: null };
    table.set(key, entry);
    let index = 0;
    let last = now();
    const next = () => {
      if (table.get(key) !== entry) return;
      if (index >= rows.length) {
        table.delete(key);
        post({ id, status: 'success', row: undefined });
        return;
      }
      const row = rows[index];
      const delay = Math.max(0, Number(row?.delay) || 0);
      const wait = index === 0 ? delay : Math.max(0, delay - STEP_SHORTEN_MS);
      entry.timer = setTimer(() => {
        if (table.get(key) !== entry) return;
        const at = now();
        const actualDelay = at - last;
        last = at;
        index += 1;
        post(kind === 'setTimeoutTask' ? { id, row, status: 'running' } : { id, row, status: 'running', actualDelay });
        next();
      }, wait);
    };
    next();
  }

  function forget(key) {
    const entry = table.get(key);
    if (!entry) return;
    table.delete(key);
    clearTimer(entry.timer);
    if (kind === 'autoTouch') post({ id: entry.id, status: 'cancelled', row: undefined });
  }

  function handle(message) {
    const m = message ?? {};
    if (kind === 'setTimeoutTask') {
      if (m.id === undefined || m.id === null) throw new Error('id is required');
      if (!Array.isArray(m.data)) throw new Error('data 需要数组类型');
      run(`id:${String(m.id)}`, m.id, m.data);
      return;
    }
    if (m.type === 'stop' && m.onlySerial !== undefined && m.onlySerial !== null) {
      const key = String(m.onlySerial);
      const entry = table.get(key);
      if (kind === 'actionTime') {
        log('stop', m.onlySerial);
        forget(key);
      } else if (entry && (m.id === undefined || m.id === null || m.id === entry.id)) {
        forget(key);
      }
      return;
    }
    if (m.onlySerial === undefined || m.onlySerial === null || m.onlySerial === '') throw new Error('onlySerial is required');
    if (m.type === undefined || m.type === null || m.type === '') throw new Error('type is required');
    if (m.id === undefined || m.id === null) throw new Error('id is required');
    if (m.type !== 'start') return;
    if (!Array.isArray(m.data)) {
      log('data is not array');
      return;
    }
    const key = String(m.onlySerial);
    forget(key);
    run(key, m.id, m.data);
  }

  return { handle, size: () => table.size };
}

// Wires a table to the worker's own message port; an error goes to the page's worker error event.
export function serveWorker(kind, scope) {
  const table = createTimingTable(kind, { post: (m) => scope.postMessage(m) });
  scope.onmessage = (event) => table.handle(event.data);
  return table;
}
