// The page's stores and services as the phone-menu actions need them.
import { useDevicesStore, type PagePhone } from '@/stores/devices';
import { usePageState } from '@/stores/pageState';
import { ui } from '@/page/ui';
import { createMenuActions, type MenuAction } from '@/operations/menuActions';
import { rotateBigScreen, setCurrent } from '@/components/wall/bigScreen';
import { menuPlace } from '@/components/wall/cellMenu';
import { phoneKey } from '@/components/wall/wall';

type Group = Record<string, ((...args: unknown[]) => unknown) | undefined>;
const group = (): Group => ((window as unknown as Record<string, unknown>).GroupController ?? {}) as Group;

let actions: Record<string, MenuAction> | null = null;

// One action table per page: the swipe pause and the screenshot message are page-wide.
export function menuActions(): Record<string, MenuAction> {
  if (actions) return actions;
  const devices = useDevicesStore();
  const state = usePageState();
  const flags = state as unknown as Record<string, unknown>;
  actions = createMenuActions({
    selection: () => devices.selectAll,
    // Opened from the menu, the phone takes the place of the cell it was right-clicked on, and
    // the phone open before stays selected.
    setCurrent: (phone, tagGroup) => {
      if (!phone) return void setCurrent(null);
      const p = phone as PagePhone;
      const place = menuPlace();
      const at: [string, string] = place && place[1] === phoneKey(p) ? place : [String(tagGroup ?? ''), phoneKey(p)];
      setCurrent(p, at, { keepPrevSelected: true });
    },
    setFlag: (name, value) => (flags[name] = value),
    rotate: rotateBigScreen,
    recording: () => Boolean(state.actionDevice),
    restart: async () => group().restart?.(),
    shotToDesktop: async (phone) => {
      await group().shotToDesktop?.(phone);
    },
    known: (serial) => devices.deviceList.find((p: PagePhone) => p.serial === serial),
    message: {
      warning: (text) => void ui.message.warning(text),
      success: (content, options) => ui.message.success(content, options),
      loading: (text) => ui.message.loading(text, { duration: 0, closable: true }),
    },
  });
  return actions;
}
