import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  bannerEntries,
  bannerPair,
  chatFrameUrl,
  contactGroups,
  createAssistant,
  rotateContacts,
  slideWaitMs,
  type BannerEntry,
} from '@/page/support';

afterEach(() => vi.useRealTimers());

describe('support contacts', () => {
  const reply = JSON.stringify({
    code: 200,
    data: [
      { ID: 1, Content: JSON.stringify([{ url: 'u0', name: 'n0' }, { url: 'u1', name: 'n1' }, { url: 'u2', name: 'n2' }]) },
      { ID: 3, Content: JSON.stringify([{ url: 's0', name: 'sell' }]) },
      { ID: 4, Content: '' },
      { ID: 2, Content: '[broken' },
    ],
  });

  it('reads groups leniently: an empty or broken Content is an empty group, no data no groups', () => {
    const groups = contactGroups(reply);
    expect(groups[1]!.map((e) => e.name)).toEqual(['n0', 'n1', 'n2']);
    expect([groups[2], groups[4]]).toEqual([[], []]);
    expect(contactGroups('{"code":500}')).toEqual({});
    expect(contactGroups('not json')).toEqual({});
  });

  it('a group of three shown from index 2 shows entry 0 after 60 s; a group of one never changes', () => {
    vi.useFakeTimers();
    const { shown, stop } = rotateContacts(contactGroups(reply), () => 0.99);
    try {
      expect([shown[1]!.name, shown[3]!.name, shown[4]]).toEqual(['n2', 'sell', undefined]);
      expect(shown[1]!.descriptions).toEqual(['welcome.vtContact.kindSkill1', 'welcome.vtContact.kindSkill2']);
      vi.advanceTimersByTime(60_000);
      expect([shown[1]!.name, shown[1]!.url, shown[3]!.name]).toEqual(['n0', 'u0', 'sell']);
      vi.advanceTimersByTime(60_000);
      expect(shown[1]!.name).toBe('n1');
    } finally {
      stop();
    }
  });
});

describe('chat assistant', () => {
  it.each([
    ['', { Token: 'T', ID: 7 }, 'about:blank'],
    ['https://chat.example/page', {}, 'about:blank'],
    ['javascript:alert(1)', { Token: 'T', ID: 7 }, 'about:blank'],
  ])('without an address or token the frame is blank: %j %j', (base, record, url) => {
    expect(chatFrameUrl(base, record, true, '3.5.59')).toBe(url);
  });

  it('carries the token, the user and the vendor parameters', () => {
    const url = new URL(chatFrameUrl('https://chat.example/page?x=1', { Token: 'T&1', ID: 7 }, false, '3.5.59'));
    expect(url.origin + url.pathname).toBe('https://chat.example/page');
    expect(Object.fromEntries(url.searchParams)).toEqual({
      x: '1',
      token: 'T&1',
      userId: '7',
      beebotVendorParam: JSON.stringify({ webUserId: '7', userId: '7', is_login: 'false', client_version: '3.5.59' }),
    });
  });

  it('asks once on opening, again on every sign-in, and keeps the record when a request fails', async () => {
    let answer: unknown = { code: 100000, data: { Token: 'T', ID: 7 } };
    const request = vi.fn(async () => {
      if (answer instanceof Error) throw { code: 1, msg: 'x' };
      return answer as { code: number };
    });
    const assistant = createAssistant(request);
    await assistant.opened();
    await assistant.opened();
    expect(request).toHaveBeenCalledTimes(1);
    await assistant.load();
    await assistant.load();
    expect(request).toHaveBeenCalledTimes(3);
    answer = new Error();
    await assistant.load();
    expect(assistant.record).toEqual({ Token: 'T', ID: 7 });
  });
});

describe('banner', () => {
  const list: BannerEntry[] = [
    ['a.png', 'https://a', 'en,ja'],
    ['b.png', '', ''],
    ['c.png', 'https://c'],
    ['d.png', '', 'zh'],
  ];

  it.each([
    ['zh-CN', ['b.png', 'c.png', 'd.png']],
    ['en-US', ['a.png', 'b.png', 'c.png']],
    [null, ['a.png', 'b.png', 'c.png', 'd.png']],
  ])('on a %s computer shows %j', (locale, images) => {
    expect(bannerEntries(list, locale).map((e) => e[0])).toEqual(images);
  });

  it('pairs the current entry with the next, one entry with itself; waits 30 to 60 whole seconds', () => {
    expect(bannerPair(['x'], 0)).toEqual(['x', 'x']);
    expect(bannerPair(['x', 'y', 'z'], 2)).toEqual(['z', 'x']);
    expect(bannerPair([], 0)).toBeNull();
    expect([slideWaitMs(() => 0), slideWaitMs(() => 0.9999)]).toEqual([30_000, 60_000]);
  });
});
