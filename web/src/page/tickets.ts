// The ticket desk of the maker's account service: complaints and suggestions with screenshots,
// the user's own tickets with unread-reply counters, replies, closing and reopening. Ticket and
// reply texts are shown as text; only the desk's promise text is HTML (sanitised where shown).
import { reactive } from 'vue';
import { t } from '@/i18n';
import { commonRequest, type ServiceReply } from '@/services/commonRequest';
import { errorText } from '@/native/invoke';
import { isPlainObject, lenientJson } from '@/utils/json';

export type Request = (api: string, params?: Record<string, unknown>, options?: { path?: string }) => Promise<ServiceReply>;
const desk = { path: 'tp_common_request' };

export interface Ticket {
  ticket_id: number;
  ticket_type: number;
  category: number;
  status: number;
  content: string;
  images: string[];
  create_time: string;
  update_time: string;
  unread_reply_count: number;
}

export interface Reply {
  id: number;
  parent_id: number;
  reply_to_id: number;
  sender_type: number;
  sender_name: string;
  content: string;
  images: string[];
  create_time: string;
  reply_prefix: string;
  children: Reply[];
}

// A JSON text of a list of addresses; a list or a broken text reads as an empty list.
export function imageList(value: unknown): string[] {
  if (typeof value !== 'string') return [];
  const parsed = lenientJson(value, null);
  return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : [];
}

const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v ?? fallback) || fallback);
const text = (v: unknown) => (v === undefined || v === null ? '' : String(v));

export function toTicket(r: Record<string, unknown>): Ticket {
  return {
    ticket_id: num(r.ticket_id ?? r.id),
    ticket_type: num(r.ticket_type),
    category: num(r.category),
    status: num(r.status),
    content: text(r.content),
    images: imageList(r.images),
    create_time: text(r.create_time),
    update_time: text(r.update_time),
    unread_reply_count: num(r.unread_reply_count),
  };
}

function toReply(r: Record<string, unknown>): Reply {
  return {
    id: num(r.id ?? r.reply_id),
    parent_id: num(r.parent_id),
    reply_to_id: num(r.reply_to_id),
    sender_type: num(r.sender_type),
    sender_name: text(r.sender_name),
    content: text(r.content),
    images: imageList(r.images),
    create_time: text(r.create_time),
    reply_prefix: text(r.reply_prefix),
    children: [],
  };
}

const titles: Record<number, Record<number, string>> = {
  1: { 2: 'feedback.serviceQuality', 3: 'feedback.otherComplaint' },
  2: { 1: 'feedback.optimizeExistingTitle', 2: 'feedback.addFeature', 3: 'feedback.otherSuggest' },
};

export function ticketTitleKey(type: number, category: number): string {
  return titles[type]?.[category] ?? (type === 2 ? 'feedback.suggest' : 'feedback.complaint');
}

export function kindNameKey(type: number): string {
  return type === 2 ? 'feedback.suggest' : 'feedback.complaint';
}

export function senderName(reply: Pick<Reply, 'sender_type' | 'sender_name'>): string {
  if (reply.sender_type === 1) return t('feedback.you');
  return reply.sender_name || t('feedback.principal');
}

export function countText(count: number): string {
  return count > 9 ? '9+' : String(count);
}

// Not closed first, then the newest change first.
export function sortTickets(list: Ticket[]): Ticket[] {
  const when = (x: Ticket) => Date.parse((x.update_time || x.create_time).replace(' ', 'T')) || 0;
  return [...list].sort((a, b) => Number(a.status === 2) - Number(b.status === 2) || when(b) - when(a));
}

// Every reply whose parent is in the list becomes that reply's child, in list order.
export function replyTree(list: Reply[]): Reply[] {
  const byId = new Map(list.map((r) => [r.id, r]));
  const top: Reply[] = [];
  for (const r of list) {
    const parent = r.parent_id ? byId.get(r.parent_id) : undefined;
    if (parent && parent !== r) parent.children.push(r);
    else top.push(r);
  }
  return top;
}

// The parameters of "/clientReply": a nested target sends its own parent, not its id.
export function replyParams(ticketId: number, target: Reply | null, content: string, images: string[]): Record<string, unknown> {
  return {
    ticket_id: ticketId,
    parent_id: target ? target.parent_id || target.id : 0,
    reply_to_id: target ? target.id : 0,
    content: content.trim(),
    images: JSON.stringify(images),
  };
}

// ---------------------------------------------------------------- screenshots

export interface PickedFile {
  name: string;
  size: number;
  type: string;
}
export const imageTypes = ['image/png', 'image/jpeg', 'image/jpg', 'image/gif', 'image/webp'];

// Which picked files join a list of `have` entries: too large ones and the surplus over the count
// are dropped with a message, a file equal (name and size) to one in the list silently.
export function pickScreenshots<F extends PickedFile>(
  have: PickedFile[],
  picked: F[],
  limits: { count: number; megabytes: number },
): { accepted: F[]; messages: string[] } {
  const messages: string[] = [];
  const known = new Set(have.map((f) => `${f.name}\u0000${f.size}`));
  const fitting: F[] = [];
  let tooLarge = false;
  for (const f of picked) {
    if (f.size > limits.megabytes * 1024 * 1024) {
      tooLarge = true;
      continue;
    }
    const key = `${f.name}\u0000${f.size}`;
    if (known.has(key)) continue;
    known.add(key);
    fitting.push(f);
  }
  if (tooLarge) messages.push(`${t('feedback.uploadMaxSize')}${limits.megabytes}MB`);
  const room = Math.max(0, limits.count - have.length);
  if (fitting.length > room) messages.push(`${t('feedback.uploadMaxCount')}${limits.count}张图片`);
  return { accepted: fitting.slice(0, room), messages };
}

// ---------------------------------------------------------------- templates of the suggestion form

// The text a suggestion tab starts with: each line followed by an empty one.
export function suggestionTemplate(category: number): string {
  const lines = category === 1 ? ['功能名称：', '建议内容：', '使用场景：'] : category === 2 ? ['功能名称：', '使用场景：'] : [];
  return lines.map((l) => `${l}\n\n`).join('');
}

export function suggestionFailure(value: string, category: number): string | undefined {
  if (value.trim() === '') return t('feedback.describeSuggest');
  const template = suggestionTemplate(category);
  if (template !== '' && value.trim() === template.trim()) return t('feedback.fillTemplate');
  return undefined;
}

// ---------------------------------------------------------------- the desk

export interface TicketDesk {
  unread: number;
  tickets: Ticket[];
  loading: boolean;
  selected: Ticket | null;
  replies: Reply[];
  refreshUnread(signedIn: boolean): Promise<void>;
  onTicketReply(payload: unknown): boolean;
  loadTickets(): Promise<void>;
  select(ticket: Ticket | null): void;
  loadReplies(ticket: Ticket): Promise<void>;
  create(type: number, category: number, content: string, images: string[]): Promise<string | null>;
  reply(target: Reply | null, content: string, images: string[]): Promise<boolean>;
  close(): Promise<boolean>;
  reopen(): Promise<boolean>;
}

export function createTicketDesk(request: Request = commonRequest): TicketDesk {
  const call = async (api: string, params: Record<string, unknown> = {}): Promise<ServiceReply | null> => {
    try {
      return await request(api, params, desk);
    } catch (error) {
      console.warn(api, isPlainObject(error) ? error : errorText(error));
      return null;
    }
  };
  const data = (reply: ServiceReply | null): Record<string, unknown> => (isPlainObject(reply?.data) ? reply.data : {});

  const d: TicketDesk = reactive({
    unread: 0,
    tickets: [] as Ticket[],
    loading: false,
    selected: null as Ticket | null,
    replies: [] as Reply[],

    async refreshUnread(signedIn: boolean): Promise<void> {
      if (!signedIn) {
        d.unread = 0;
        return;
      }
      const reply = await call('/ticketUnreadCount');
      if (reply) d.unread = num(data(reply).unread_count);
    },

    // The event `ticket_reply`: for the selected ticket its replies reload (answers true); for
    // another ticket of the list its count and the side bar's count go up.
    onTicketReply(payload: unknown): boolean {
      const record = lenientJson(payload, {});
      const id = isPlainObject(record) ? num(record.ticket_id) : 0;
      if (d.selected && d.selected.ticket_id === id) {
        void d.loadReplies(d.selected);
        return true;
      }
      d.unread += 1;
      const ticket = d.tickets.find((x) => x.ticket_id === id);
      if (ticket) ticket.unread_reply_count += 1;
      return false;
    },

    async loadTickets(): Promise<void> {
      d.loading = true;
      const reply = await call('/myTicketList', { page_num: 1, page_size: 100 });
      d.loading = false;
      const list = Array.isArray(data(reply).list) ? (data(reply).list as unknown[]).filter(isPlainObject).map(toTicket) : [];
      d.tickets = sortTickets(list);
      const keep = d.selected && d.tickets.find((x) => x.ticket_id === d.selected!.ticket_id);
      d.select(keep ?? d.tickets[0] ?? null);
    },

    select(ticket: Ticket | null): void {
      const changed = ticket?.ticket_id !== d.selected?.ticket_id;
      d.selected = ticket;
      if (!ticket) {
        d.replies = [];
        return;
      }
      // Reading a ticket takes its unread replies off the side bar's count.
      d.unread = Math.max(0, d.unread - ticket.unread_reply_count);
      ticket.unread_reply_count = 0;
      if (changed) d.replies = [];
      void d.loadReplies(ticket);
    },

    async loadReplies(ticket: Ticket): Promise<void> {
      const reply = await call('/ticketReplyList', { ticket_id: ticket.ticket_id });
      if (!reply) return;
      const got = data(reply);
      const list = Array.isArray(got.list) ? (got.list as unknown[]).filter(isPlainObject).map(toReply) : [];
      if (typeof got.status === 'number') ticket.status = got.status;
      ticket.unread_reply_count = 0;
      if (d.selected?.ticket_id === ticket.ticket_id) d.replies = replyTree(list);
    },

    // Files a ticket; answers the promise text (HTML), or null when it failed.
    async create(type, category, content, images): Promise<string | null> {
      const reply = await call('/createTicket', { ticket_type: type, category, content, images: JSON.stringify(images) });
      if (!reply) return null;
      return text(data(reply).promise_content);
    },

    async reply(target, content, images): Promise<boolean> {
      const ticket = d.selected;
      if (!ticket) return false;
      if (!(await call('/clientReply', replyParams(ticket.ticket_id, target, content, images)))) return false;
      await d.loadReplies(ticket);
      void d.loadTickets();
      return true;
    },

    async close(): Promise<boolean> {
      const ticket = d.selected;
      if (!ticket || !(await call('/closeTicket', { ticket_id: ticket.ticket_id }))) return false;
      ticket.status = 2;
      void d.loadTickets();
      return true;
    },

    async reopen(): Promise<boolean> {
      const ticket = d.selected;
      if (!ticket || !(await call('/reopenTicket', { ticket_id: ticket.ticket_id }))) return false;
      ticket.status = 0;
      void d.loadTickets();
      return true;
    },
  });
  return d;
}
