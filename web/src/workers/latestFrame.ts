// Decoding only the newest frame of each phone: a frame that arrives while a decode runs replaces
// any older frame still waiting, and the loop goes on while newer frames keep arriving.
export type Decode = (bytes: Uint8Array) => Promise<ImageBitmap>;
export type Post = (serial: string, bitmap: ImageBitmap) => void;

export function base64Bytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export class LatestFrameDecoder {
  private readonly newest = new Map<string, string>();
  private readonly running = new Set<string>();
  constructor(
    private readonly decode: Decode,
    private readonly post: Post,
  ) {}

  push(serial: string, base64: string): Promise<void> {
    this.newest.set(serial, base64);
    if (this.running.has(serial)) return Promise.resolve();
    this.running.add(serial);
    return this.loop(serial);
  }

  private async loop(serial: string): Promise<void> {
    try {
      for (let frame = this.newest.get(serial); frame !== undefined; frame = this.newest.get(serial)) {
        this.newest.delete(serial);
        try {
          this.post(serial, await this.decode(base64Bytes(frame)));
        } catch (error) {
          console.error('decode error', error);
        }
      }
    } finally {
      this.running.delete(serial);
    }
  }
}

// The browser's decoder for "image/jpeg" when offered (one per frame, released after it), else an
// image bitmap made from the bytes.
export const browserDecode: Decode = async (bytes) => {
  const Decoder = (globalThis as { ImageDecoder?: new (init: { type: string; data: Uint8Array }) => { decode(): Promise<{ image: VideoFrame }>; close(): void } }).ImageDecoder;
  if (Decoder) {
    const decoder = new Decoder({ type: 'image/jpeg', data: bytes });
    try {
      const { image } = await decoder.decode();
      try {
        return await createImageBitmap(image);
      } finally {
        image.close();
      }
    } finally {
      decoder.close();
    }
  }
  return createImageBitmap(new Blob([bytes as BlobPart], { type: 'image/jpeg' }));
};
