// The page's background scripts: the "smooth-corners" paint worklet where the browser offers CSS
// paint worklets (the root then carries "paint-worklet" and the class `mask` uses it; elsewhere
// `mask` is a plain rounded mask), and the frame-decoding workers made with the screen views. The
// screens load their streams in image elements, so no frame is posted to the pool: it stays idle.
export const DECODE_POOL_SIZE = 2;

export function registerSmoothCorners(root: HTMLElement = document.documentElement): boolean {
  const worklet = (globalThis.CSS as unknown as { paintWorklet?: { addModule(url: string): Promise<void> } } | undefined)?.paintWorklet;
  if (!worklet?.addModule) return false;
  worklet.addModule('/js/paint.js').then(
    () => root.classList.add('paint-worklet'),
    (error: unknown) => console.error('paint worklet', error),
  );
  return true;
}

let pool: Worker[] | undefined;
export function decodeWorkerPool(): Worker[] {
  pool ??= Array.from({ length: DECODE_POOL_SIZE }, () => new Worker('/worker/locaImgDecodeWorker.js', { type: 'module' }));
  return pool;
}

// The MD5 of a file from the worker at /js/md5.worker.js (one worker per page, answers by id).
let md5Worker: Worker | undefined;
let md5Id = 0;
const md5Waiting = new Map<number, (hex: string) => void>();
export function fileMd5(file: Blob): Promise<string> {
  if (!md5Worker) {
    md5Worker = new Worker('/js/md5.worker.js', { type: 'module' });
    md5Worker.onmessage = (e: MessageEvent<{ id: number; md5Value: string }>) => {
      md5Waiting.get(e.data.id)?.(e.data.md5Value);
      md5Waiting.delete(e.data.id);
    };
  }
  const id = ++md5Id;
  return new Promise((resolve) => {
    md5Waiting.set(id, resolve);
    md5Worker!.postMessage({ id, file });
  });
}
