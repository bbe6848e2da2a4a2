// Support contacts (QR-code images by group, one shown entry per group that rotates every minute),
// the chat assistant's frame address, and the advertising banner's entries and slides.
//
// The chat service's page and the help pages are page settings (plain local values), empty by
// default: "aiCustomerUrl" (the chat page, http or https) and "vtHelpLinks" ({help1, help2}).
// Without an address the frame stays blank and the help links do nothing.
import { reactive } from 'vue';
import { usePlainStorage } from '@/composables/storage';
import { commonRequest, type ServiceReply } from '@/services/commonRequest';
import { errorText } from '@/native/invoke';
import { isPlainObject, lenientJson } from '@/utils/json';
import { isWebAddress } from '@/utils/sanitize';

export interface ContactEntry {
  url: string;
  name: string;
  [field: string]: unknown;
}

export const contactDescriptions: Record<number, string[]> = {
  1: ['welcome.vtContact.kindSkill1', 'welcome.vtContact.kindSkill2'],
  2: [],
  3: ['welcome.vtContact.kindSell1', 'welcome.vtContact.kindSell2'],
  4: ['welcome.vtContact.kindCard1', 'welcome.vtContact.kindCard2'],
};

// The groups of a `get_cs_qr_code_list` reply: ID → its entries (each Content read leniently).
export function contactGroups(reply: unknown): Record<number, ContactEntry[]> {
  const parsed = lenientJson(reply, {});
  const data = isPlainObject(parsed) && Array.isArray(parsed.data) ? parsed.data : [];
  const groups: Record<number, ContactEntry[]> = {};
  for (const group of data) {
    if (!isPlainObject(group)) continue;
    const content = typeof group.Content === 'string' && group.Content !== '' ? lenientJson(group.Content, []) : [];
    groups[Number(group.ID)] = Array.isArray(content)
      ? content.filter(isPlainObject).map((e) => ({ ...e, url: String(e.url ?? ''), name: String(e.name ?? '') }))
      : [];
  }
  return groups;
}

export interface ShownContact extends ContactEntry {
  descriptions: string[];
}

export const ROTATE_MS = 60_000;

// One shown entry per group 1 to 4, from a random start index; a group of several entries shows
// the next one every minute, cyclically.
export function rotateContacts(groups: Record<number, ContactEntry[]>, random: () => number = Math.random) {
  const shown = reactive<Record<number, ShownContact>>({});
  const timers: ReturnType<typeof setInterval>[] = [];
  for (const id of [1, 2, 3, 4]) {
    const list = groups[id] ?? [];
    if (list.length === 0) continue;
    let index = Math.floor(random() * list.length);
    shown[id] = { ...list[index]!, descriptions: contactDescriptions[id]! };
    if (list.length > 1)
      timers.push(
        setInterval(() => {
          index = (index + 1) % list.length;
          shown[id]!.url = list[index]!.url;
          shown[id]!.name = list[index]!.name;
        }, ROTATE_MS),
      );
  }
  return { shown, stop: () => timers.forEach(clearInterval) };
}

// ---------------------------------------------------------------- chat assistant

export interface AssistantRecord {
  Token?: string;
  ID?: unknown;
}

export const chatAddress = () => usePlainStorage('aiCustomerUrl', '');
export const helpLinks = () => usePlainStorage<Record<string, string>>('vtHelpLinks', {});

// The chat frame's address: blank without a chat page setting or without a token.
export function chatFrameUrl(base: string, record: AssistantRecord, signedIn: boolean, version: string): string {
  const token = typeof record.Token === 'string' ? record.Token : '';
  if (token === '' || !isWebAddress(base)) return 'about:blank';
  const id = record.ID === undefined || record.ID === null ? '' : String(record.ID);
  const url = new URL(base);
  url.searchParams.set('token', token);
  url.searchParams.set('userId', id);
  url.searchParams.set(
    'beebotVendorParam',
    JSON.stringify({ webUserId: id, userId: id, is_login: signedIn ? 'true' : 'false', client_version: version }),
  );
  return url.toString();
}

type Request = (api: string, params?: Record<string, unknown>, options?: { path?: string }) => Promise<ServiceReply>;

// The assistant record: asked when the pop-over first opens (unless loaded) and on every sign-in;
// a failed request keeps the previous record.
export function createAssistant(request: Request = commonRequest) {
  const assistant = reactive({
    record: {} as AssistantRecord,
    loaded: false,
    async load(): Promise<void> {
      try {
        const reply = await request('/getChatBotClientInfo', {}, { path: 'tp_common_request' });
        assistant.record = isPlainObject(reply.data) ? (reply.data as AssistantRecord) : {};
        assistant.loaded = true;
      } catch (error) {
        console.warn('getChatBotClientInfo', isPlainObject(error) ? error : errorText(error));
      }
    },
    async opened(): Promise<void> {
      if (!assistant.loaded) await assistant.load();
    },
  });
  return assistant;
}

// ---------------------------------------------------------------- banner

export type BannerEntry = [string, string, string?];

// Entries whose languages part is empty or names the system language (the part before "-");
// before the language is known every entry is kept.
export function bannerEntries(list: BannerEntry[], locale: string | null): BannerEntry[] {
  if (locale === null) return list;
  const language = locale.split('-')[0]!;
  return list.filter(([, , languages]) => !languages || languages.split(/[,\s|]+/).some((l) => l.split('-')[0] === language));
}

export function shuffled<T>(list: T[], random: () => number = Math.random): T[] {
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j]!, out[i]!];
  }
  return out;
}

// The pair shown: the current entry and the next (one entry: itself twice).
export function bannerPair<T>(list: T[], current: number): [T, T] | null {
  if (list.length === 0) return null;
  const at = current % list.length;
  return [list[at]!, list[(at + 1) % list.length]!];
}

// The wait before the next slide: whole seconds from 30 to 60, both included.
export function slideWaitMs(random: () => number = Math.random): number {
  return (30 + Math.floor(random() * 31)) * 1000;
}
