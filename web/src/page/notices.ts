// The maker's notices: loaded through the account service, newest first, with read marks kept in
// local storage ("notionsReadList"), a counter of notices announced since the last load, and one
// forced notice opened by itself at most once per page run. Kept on window.systemNotion.
import { reactive, watch } from 'vue';
import { usePlainStorage } from '@/composables/storage';
import { commonRequest, type ServiceReply } from '@/services/commonRequest';
import { errorText } from '@/native/invoke';
import { isPlainObject } from '@/utils/json';

export interface Notice {
  SourceId?: unknown;
  SourceType?: number;
  NoticeTime?: string;
  Title?: string;
  Content?: string;
  IsForce?: number;
  id: string;
  isRead: boolean;
  [field: string]: unknown;
}

type Request = (api: string, params?: Record<string, unknown>, options?: { path?: string }) => Promise<ServiceReply>;

export function noticeId(n: Record<string, unknown>): string {
  const part = (v: unknown) => (v === undefined || v === null ? '' : String(v));
  return part(n.SourceId) + part(n.SourceType) + part(n.NoticeTime);
}

function timeOf(n: Notice): number {
  const ms = Date.parse(String(n.NoticeTime ?? '').replace(' ', 'T'));
  return Number.isNaN(ms) ? 0 : ms;
}

// "YYYY-MM-DD HH:mm" (or with seconds) of a service time text; the text itself when it is not a date.
export function dateTimeText(time: unknown, seconds = false): string {
  const text = String(time ?? '');
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})(?::(\d{1,2}))?/.exec(text);
  if (!m) return text;
  const two = (s: string) => s.padStart(2, '0');
  const minutes = `${m[1]}-${two(m[2])}-${two(m[3])} ${two(m[4])}:${m[5]}`;
  return seconds ? `${minutes}:${two(m[6] ?? '0')}` : minutes;
}

export const noticeTimeText = (time: unknown): string => dateTimeText(time);

// The badge of the side-bar entry: unread notices plus announced ones, "9+" above 9.
export function badgeText(count: number): string {
  return count > 9 ? '9+' : String(count);
}

export interface SystemNotion {
  notionList: Notice[];
  notReadList: Notice[];
  readList: Record<string, boolean>;
  newNotionCount: number;
  loading: boolean;
  getNotionData(openForced?: boolean): Promise<void>;
  markAsRead(ids: string[]): void;
  markAllRead(): void;
  open(notice: Notice): void;
  readonly badge: number;
}

export function createSystemNotion(options: {
  request?: Request;
  activate: (notice: Notice | null) => void;
}): SystemNotion {
  const request = options.request ?? commonRequest;
  const readMarks = usePlainStorage<Record<string, boolean>>('notionsReadList', {});
  let forcedUsed = false;

  const notion: SystemNotion = reactive({
    notionList: [] as Notice[],
    notReadList: [] as Notice[],
    readList: { ...readMarks.value },
    newNotionCount: 0,
    loading: false,

    async getNotionData(openForced = false): Promise<void> {
      const before = notion.loading;
      notion.loading = true;
      let reply: ServiceReply;
      try {
        reply = await request('/queryClientNotice', {}, { path: 'tp_common_request' });
      } catch (error) {
        notion.loading = before;
        console.warn('queryClientNotice', isPlainObject(error) ? error : errorText(error));
        return;
      }
      notion.newNotionCount = 0;
      notion.loading = false;
      const list = Array.isArray(reply.data) ? reply.data.filter(isPlainObject) : [];
      const marks = notion.readList;
      const notices = list
        .map((n) => ({ ...n, id: noticeId(n), isRead: marks[noticeId(n)] === true }) as Notice)
        .sort((a, b) => timeOf(b) - timeOf(a));
      notion.notionList = notices;
      notion.notReadList = notices.filter((n) => !n.isRead);
      if (openForced && !forcedUsed) {
        forcedUsed = true;
        const forced = notion.notReadList.find((n) => Number(n.IsForce) === 1);
        if (forced) notion.open(forced);
      }
    },

    markAsRead(ids: string[]): void {
      if (ids.length === 0) return;
      notion.readList = { ...notion.readList, ...Object.fromEntries(ids.map((id) => [id, true])) };
      const marks = notion.readList;
      for (const n of notion.notionList) n.isRead = marks[n.id] === true;
      notion.notReadList = notion.notionList.filter((n) => !n.isRead);
    },

    markAllRead(): void {
      notion.markAsRead(notion.notionList.map((n) => n.id));
    },

    // Shows a notice in the detail dialog and marks it read.
    open(notice: Notice): void {
      options.activate(notice);
      notion.markAsRead([notice.id]);
    },

    get badge(): number {
      return notion.notReadList.length + notion.newNotionCount;
    },
  });
  // The persisted marks follow the reactive map.
  watch(
    () => notion.readList,
    (marks) => (readMarks.value = marks),
  );
  return notion;
}


interface NoticeState {
  notion: boolean;
  notionActive: unknown;
}

// When notices load: on sign-in (watched from one second after start, so a user signed in at start
// is no change), whenever the drawer opens; signing out closes the detail.
export function startNotices(
  state: NoticeState,
  user: { isLogin: boolean },
  onLogout: (listener: () => void) => unknown,
  request?: Request,
): SystemNotion {
  const notion = createSystemNotion({ request, activate: (n) => (state.notionActive = n) });
  setTimeout(() => {
    watch(
      () => user.isLogin,
      (signedIn) => {
        if (signedIn) void notion.getNotionData(false);
      },
    );
  }, 1000);
  watch(
    () => state.notion,
    (open) => {
      if (open) void notion.getNotionData(false);
    },
  );
  onLogout(() => (state.notionActive = null));
  return notion;
}

// The event `client_notice`: reload while the drawer is open, else count one more.
export function onClientNotice(notion: SystemNotion, drawerOpen: boolean): void {
  if (drawerOpen) void notion.getNotionData(false);
  else notion.newNotionCount += 1;
}

declare global {
  interface Window {
    systemNotion?: SystemNotion;
  }
}
