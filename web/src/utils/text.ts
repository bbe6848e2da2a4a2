// Small pure helpers on names and texts.

// The last segment of an address or a path ("/" or "\" separated).
export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

const mediaName = /\.(jpe?g|png|gif|bmp|webp|tiff|svg|mp4|mkv|flv|mov|avi|wmv)$/i;

// True for picture and video names.
export function isMediaName(name: string): boolean {
  return mediaName.test(name);
}

// True for the listing types of folders.
export function isDirectoryType(type: string): boolean {
  return type === 'd' || type === 'drwxrwx--x' || type === 'dir';
}

const randomLetters = 'ABCDEFGHJKMNPQRSTWXYZabcdefhijkmnprstwxyz2345678';

export function randomText(length = 32): string {
  let out = '';
  for (let i = 0; i < length; i++) out += randomLetters[Math.floor(Math.random() * randomLetters.length)];
  return out;
}

// The text selected in the page, when it is not blank.
export function selectedText(): string | undefined {
  const text = window.getSelection()?.toString() ?? '';
  return text.trim() === '' ? undefined : text;
}

// Parses, rounds to 12 significant digits and prints with 2 decimals; empty or not a number
// gives 0.
export function toCeil(value: unknown): string | 0 {
  if (value === '' || value === null || value === undefined) return 0;
  const n = Number.parseFloat(String(value));
  if (Number.isNaN(n)) return 0;
  return Number.parseFloat(n.toPrecision(12)).toFixed(2);
}

// "rgb" parts of a colour given as "#rgb", "#rrggbb" or "rgb(r, g, b)"; undefined when unknown.
export function colorChannels(color: string): [number, number, number] | undefined {
  const c = color.trim();
  let m = /^#([0-9a-f]{3})$/i.exec(c);
  if (m) return [0, 1, 2].map((i) => parseInt(m![1][i] + m![1][i], 16)) as [number, number, number];
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(c);
  if (m) return [0, 2, 4].map((i) => parseInt(m![1].slice(i, i + 2), 16)) as [number, number, number];
  m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(c);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3])];
  return undefined;
}

// The colour with `amount` added to each channel, capped at 255, as "#rrggbb".
export function lighten(color: string, amount: number): string {
  const channels = colorChannels(color);
  if (!channels) return color;
  return '#' + channels.map((v) => Math.min(255, v + amount).toString(16).padStart(2, '0')).join('');
}
