// Small helpers for promises and waiting.

// Turns a call's promise into [error, value] with exactly one of them set.
export async function toResult<T>(promise: Promise<T>): Promise<[unknown, undefined] | [null, T]> {
  try {
    return [null, await promise];
  } catch (error) {
    return [error ?? new Error('failed'), undefined];
  }
}

export interface Sleep extends Promise<void> {
  // Ends the wait now.
  cancel(): void;
}

// Waits the given milliseconds (0: no wait); the caller may end the wait early.
export function sleep(ms: number): Sleep {
  let end: () => void = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  const promise = new Promise<void>((resolve) => {
    end = resolve;
    if (ms <= 0) resolve();
    else timer = setTimeout(resolve, ms);
  }) as Sleep;
  promise.cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    end();
  };
  return promise;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

// A promise with its resolve and reject; with a time limit in ms it rejects with `reason` when
// the limit passes first.
export function deferred<T = void>(limitMs?: number, reason: unknown = new Error('timed out')): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  if (limitMs !== undefined) {
    const timer = setTimeout(() => reject(reason), limitMs);
    promise.then(
      () => clearTimeout(timer),
      () => clearTimeout(timer),
    );
  }
  return { promise, resolve, reject };
}

// Runs the given jobs one after another in the order of the calls, each after the previous one
// has settled (whether it succeeded or not); each call answers with its own job's result.
export function serialQueue(): <T>(job: () => Promise<T>) => Promise<T> {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(job: () => Promise<T>) => {
    const run = tail.then(job, job);
    tail = run.catch(() => undefined);
    return run;
  };
}

// The same object with the named methods run one after another through one `serialQueue`.
export function inOrder<T extends object, K extends keyof T>(target: T, methods: K[]): Pick<T, K> {
  const queue = serialQueue();
  const out = {} as Pick<T, K>;
  for (const name of methods) {
    const method = target[name] as unknown as (...args: unknown[]) => Promise<unknown>;
    (out as Record<K, unknown>)[name] = (...args: unknown[]) => queue(() => method.apply(target, args));
  }
  return out;
}
