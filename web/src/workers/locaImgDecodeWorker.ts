// Frame-decoding worker: {serial, base64} in, {serial, bitmap} out with the bitmap handed over.
import { browserDecode, LatestFrameDecoder } from './latestFrame';

const scope = self as unknown as { onmessage: ((e: MessageEvent) => void) | null; postMessage(m: unknown, t: Transferable[]): void };
const decoder = new LatestFrameDecoder(browserDecode, (serial, bitmap) => scope.postMessage({ serial, bitmap }, [bitmap]));
scope.onmessage = (event: MessageEvent) => {
  const { serial, base64 } = (event.data ?? {}) as { serial?: string; base64?: string };
  if (typeof serial === 'string' && typeof base64 === 'string') void decoder.push(serial, base64);
};
