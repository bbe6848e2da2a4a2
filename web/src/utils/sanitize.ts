// The one sanitiser for HTML that comes from outside (notices, the ticket promise, the version
// notice): only a small set of formatting tags and attributes survives, addresses only as
// http(s), mailto, tel or relative, pictures also as base64 data of the usual image types, and
// every link opens apart from the page without handing it a reference back.
import DOMPurify, { type DOMPurify as Purifier } from 'dompurify';

const allowedTags = [
  'p', 'br', 'hr', 'div', 'span', 'b', 'strong', 'i', 'em', 'u', 's', 'sub', 'sup',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'code', 'pre',
  'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
];
const allowedAttributes = [
  'href', 'target', 'rel', 'src', 'alt', 'title', 'class', 'style', 'colspan', 'rowspan', 'width', 'height',
];
// A scheme of the four, or no scheme at all (a relative address).
const allowedAddress = /^(?:(?:https?|mailto|tel):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;
const imageData = /^data:image\/(?:png|jpeg|jpg|gif|webp);base64,[a-z0-9+/=\s]*$/i;

let purifier: Purifier | null = null;

function instance(): Purifier {
  if (purifier) return purifier;
  // An instance of our own, so its hooks touch no other user of the library.
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    const element = node as Element;
    if (element.tagName === 'A') {
      element.setAttribute('target', '_blank');
      element.setAttribute('rel', 'noopener noreferrer');
    }
    // The library lets any data address through on pictures; only image data may stay.
    const src = element.getAttribute?.('src');
    if (src !== null && src !== undefined && /^\s*data:/i.test(src) && !imageData.test(src.trim()))
      element.removeAttribute('src');
  });
  purifier = p;
  return p;
}

export function sanitizeHtml(html: unknown): string {
  if (typeof html !== 'string' || html === '') return '';
  return instance().sanitize(html, {
    ALLOWED_TAGS: allowedTags,
    ALLOWED_ATTR: allowedAttributes,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: allowedAddress,
  }) as string;
}

// The text of an HTML fragment with every tag removed (nothing is parsed into the page).
export function htmlToText(html: unknown): string {
  if (typeof html !== 'string' || html === '') return '';
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const dead of doc.querySelectorAll('script, style, template')) dead.remove();
  return (doc.body.textContent ?? '').replace(/\s+/g, ' ').trim();
}

// Whether an address from service or brand data may be opened: http(s) only.
export function isWebAddress(address: unknown): address is string {
  if (typeof address !== 'string') return false;
  try {
    const url = new URL(address);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}
