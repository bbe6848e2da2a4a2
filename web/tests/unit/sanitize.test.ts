// @vitest-environment jsdom
// The sanitiser runs in jsdom: happy-dom's parser does not give the library a faithful document
// (it keeps a script's text and drops allowed tags), so its answers there prove nothing.
import { describe, expect, it } from 'vitest';
import { htmlToText, isWebAddress, sanitizeHtml } from '@/utils/sanitize';

describe('the sanitiser', () => {
  it.each([
    ['<p>a</p><script>window.x=1</script>', '<p>a</p>'],
    ['<img src="x" onerror="window.x=1">', '<img src="x">'],
    ['<a href="javascript:alert(1)">l</a>', '<a target="_blank" rel="noopener noreferrer">l</a>'],
    ['<a href=" JaVaScRiPt:alert(1)">l</a>', '<a target="_blank" rel="noopener noreferrer">l</a>'],
    ['<a href="https://v.test/a" target="_self">l</a>', '<a href="https://v.test/a" target="_blank" rel="noopener noreferrer">l</a>'],
    ['<a href="/help#x">l</a>', '<a href="/help#x" target="_blank" rel="noopener noreferrer">l</a>'],
    ['<a href="mailto:a@b.test">m</a><a href="tel:+861">t</a>', '<a href="mailto:a@b.test" target="_blank" rel="noopener noreferrer">m</a><a href="tel:+861" target="_blank" rel="noopener noreferrer">t</a>'],
    ['<a href="ftp://x.test/f">f</a>', '<a target="_blank" rel="noopener noreferrer">f</a>'],
    ['<div style="color:red" data-track="1" onclick="x()" class="c">d</div>', '<div style="color:red" class="c">d</div>'],
    ['<iframe src="https://evil.test"></iframe><svg onload="x()"></svg><form><input></form>', ''],
    ['<img src="data:image/png;base64,iVBORw0KGgo=" alt="i">', '<img src="data:image/png;base64,iVBORw0KGgo=" alt="i">'],
    ['<img src="data:text/html;base64,PHNjcmlwdD4=">', '<img>'],
    ['<img src="data:image/svg+xml;base64,PHN2Zz4=">', '<img>'],
    ['<table><tbody><tr><td colspan="2" rowspan="1">c</td></tr></tbody></table>', '<table><tbody><tr><td colspan="2" rowspan="1">c</td></tr></tbody></table>'],
    ['<h3 id="x">t</h3><u>u</u><sub>1</sub>', '<h3>t</h3><u>u</u><sub>1</sub>'],
  ])('%s', (html, clean) => {
    expect(sanitizeHtml(html)).toBe(clean);
  });

  it('reads anything but a text as nothing', () => {
    expect(sanitizeHtml(undefined)).toBe('');
    expect(sanitizeHtml({ html: '<p>' })).toBe('');
  });

  it('gives the plain text of a notice for its list line', () => {
    expect(htmlToText('<p>今晚 <b>23:00</b></p><script>x()</script><style>p{}</style><img src=x onerror="y()">维护')).toBe(
      '今晚 23:00维护',
    );
  });

  it.each([
    ['https://v.test/x', true],
    ['http://v.test', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['mailto:a@b.test', false],
    ['/relative', false],
    [42, false],
  ])('opens %s: %s', (address, ok) => {
    expect(isWebAddress(address)).toBe(ok);
  });
});

