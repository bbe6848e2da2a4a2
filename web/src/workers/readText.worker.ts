// Reads a text file in chunks of 102,400 bytes and answers its text; a file above the limit (in
// KiB) is refused with {code: 1}.
export interface ReadTextRequest {
  file: Blob;
  limitKiB?: number;
}

export type ReadTextReply = { code: 0; text: string } | { code: 1 } | { code: 2; error: string };

export const chunkSize = 102400;

export async function readInChunks(file: Blob, limitKiB?: number): Promise<ReadTextReply> {
  if (limitKiB !== undefined && file.size > limitKiB * 1024) return { code: 1 };
  const decoder = new TextDecoder();
  let text = '';
  for (let at = 0; at < file.size; at += chunkSize) {
    const bytes = await file.slice(at, at + chunkSize).arrayBuffer();
    text += decoder.decode(bytes, { stream: true });
  }
  return { code: 0, text: text + decoder.decode() };
}

self.onmessage = async (e: MessageEvent<ReadTextRequest>) => {
  try {
    self.postMessage(await readInChunks(e.data.file, e.data.limitKiB));
  } catch (error) {
    self.postMessage({ code: 2, error: String(error) });
  }
};
