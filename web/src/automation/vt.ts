// The ".vt" file format of phone-information and recorded-action files: the content's UTF-8
// bytes enciphered with AES-128-CBC and PKCS#7 padding, written as lower-case hex. The key and
// vector are fixed for every installation (so a file moves between PCs) and come from the page's
// build settings; they obfuscate the file, they protect nothing.

export interface VtCipher {
  key: string; // 16 lower-case letters
  iv: string; // 15 lower-case letters, used with a zero byte after them
}

export const vtCipher: VtCipher = {
  key: import.meta.env.VITE_VT_KEY ?? '',
  iv: import.meta.env.VITE_VT_IV ?? '',
};

async function cipherParts(c: VtCipher): Promise<{ key: CryptoKey; iv: Uint8Array<ArrayBuffer> }> {
  if (!/^[a-z]{16}$/.test(c.key) || !/^[a-z]{15}$/.test(c.iv)) throw new Error('the .vt cipher constants are not set');
  const enc = new TextEncoder();
  const iv = new Uint8Array(new ArrayBuffer(16));
  iv.set(enc.encode(c.iv));
  const key = await crypto.subtle.importKey('raw', enc.encode(c.key), { name: 'AES-CBC' }, false, ['encrypt', 'decrypt']);
  return { key, iv };
}

export async function encodeVt(text: string, c: VtCipher = vtCipher): Promise<string> {
  const { key, iv } = await cipherParts(c);
  const out = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CBC', iv }, key, new TextEncoder().encode(text)));
  let hex = '';
  for (const b of out) hex += b.toString(16).padStart(2, '0');
  return hex;
}

// The text of a ".vt" file; throws for anything that is not such a file written with this pair.
export async function decodeVt(hex: string, c: VtCipher = vtCipher): Promise<string> {
  const clean = hex.trim();
  if (clean.length === 0 || clean.length % 32 !== 0 || !/^[0-9a-fA-F]+$/.test(clean)) throw new Error('not a .vt file');
  const bytes = new Uint8Array(new ArrayBuffer(clean.length / 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(clean.slice(i * 2, i * 2 + 2), 16);
  const { key, iv } = await cipherParts(c);
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-CBC', iv }, key, bytes);
  } catch {
    throw new Error('not a .vt file');
  }
  return new TextDecoder('utf-8', { fatal: true }).decode(plain);
}
