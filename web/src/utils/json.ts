// Lenient JSON helpers of the page.

// Parses a text as JSON: an object result is returned; any other result gives the fallback when
// one is given, else the parsed value; a text that does not parse gives the fallback or the text.
export function lenientJson<T = unknown>(text: unknown, fallback?: T): unknown {
  const hasFallback = arguments.length > 1;
  if (typeof text !== 'string') {
    if (text !== null && typeof text === 'object') return text;
    return hasFallback ? fallback : text;
  }
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed !== null && typeof parsed === 'object') return parsed;
    return hasFallback ? fallback : parsed;
  } catch {
    return hasFallback ? fallback : text;
  }
}

// The JSON text of a value, or the value itself when it cannot be written.
export function safeJsonWrite(value: unknown): unknown {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? value : text;
  } catch {
    return value;
  }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
