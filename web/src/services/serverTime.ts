// The service's time as the page knows it: asked once at start (ten tries, 1 s apart), then
// carried forward by the page's monotonic clock.
import { errorText, invoke } from '@/native/invoke';
import { isPlainObject } from '@/utils/json';

export const serverTimeTries = 10;
export const serverTimeRetryMs = 1000;

let anchor: { serverMs: number; monotonicMs: number } | null = null;
let fetching: Promise<number> | null = null;

function replyTime(reply: unknown): number {
  const stamp = isPlainObject(reply) ? reply.timestamp : undefined;
  if (stamp === undefined || stamp === null) return Date.now();
  const ms = new Date(typeof stamp === 'string' && /^\d+$/.test(stamp) ? Number(stamp) : (stamp as number)).getTime();
  return Number.isNaN(ms) ? Date.now() : ms;
}

// Asks `get_cur_time` until it answers (at most ten times, 1 s apart) and keeps the answer plus
// half the round trip. Rejects with "获取 server 时间失败" when every try failed.
export function fetchServerTime(): Promise<number> {
  return (fetching ??= (async () => {
    for (let tries = 1; ; tries++) {
      const sent = performance.now();
      try {
        const reply = await invoke('get_cur_time');
        const received = performance.now();
        anchor = { serverMs: replyTime(reply) + (received - sent) / 2, monotonicMs: received };
        return anchor.serverMs;
      } catch (error) {
        if (tries >= serverTimeTries) {
          fetching = null;
          console.warn('get_cur_time', errorText(error));
          throw new Error('获取 server 时间失败');
        }
        await new Promise((r) => setTimeout(r, serverTimeRetryMs));
      }
    }
  })());
}

// The current service time; throws "服务器时间尚未初始化" before the first answer.
export function serverNow(): number {
  if (!anchor) throw new Error('服务器时间尚未初始化');
  return anchor.serverMs + (performance.now() - anchor.monotonicMs);
}

// The service time, or the local clock when the service time is not known.
export function serverNowOrLocal(): number {
  return anchor ? serverNow() : Date.now();
}

export function resetServerTime(): void {
  anchor = null;
  fetching = null;
}
