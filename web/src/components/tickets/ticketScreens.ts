// The ticket desk in the home screen, for the maker's own brands: the side-bar entry with its
// unread-reply badge, the filing dialogs and the dialog of the user's own tickets.
import { defineComponent, h, reactive, watch } from 'vue';
import { Brand } from '@/brand/brand';
import { listenFanOut } from '@/page/backendEvents';
import { createTicketDesk, type TicketDesk } from '@/page/tickets';
import { pageBus } from '@/utils/emitter';
import { fill } from '../slots';
import TicketsEntry from './TicketsEntry.vue';
import TicketDialogs from './TicketDialogs.vue';

// Which filing screen is open: the dialog with the two cards, a form, or the result.
export const filing = reactive({ choose: false, form: 0 as 0 | 1 | 2, promise: null as string | null });

export function startTicketScreens(state: { showMyFeedbackModal: boolean }, user: { isLogin: boolean }): TicketDesk {
  const desk = createTicketDesk();
  const entry = defineComponent(() => () => h(TicketsEntry, { desk }));
  const dialogs = defineComponent(() => () => h(TicketDialogs, { desk }));
  fill('sidebar', 'tickets', entry, () => Brand.isVantrel);
  fill('homeDialogs', 'tickets', dialogs, () => Brand.isVantrel);
  // Other brands have no desk: their count is never asked.
  const refresh = (signedIn: boolean) => void desk.refreshUnread(signedIn && Brand.isVantrel);
  refresh(user.isLogin);
  watch(() => user.isLogin, refresh);
  watch(
    () => state.showMyFeedbackModal,
    (open) => {
      if (open) void desk.loadTickets();
      else {
        desk.select(null);
        refresh(user.isLogin);
      }
    },
  );
  listenFanOut('ticket_reply', (payload) => {
    if (desk.onTicketReply(payload)) pageBus.emit('feedback:ticket:refreshList', desk.selected);
  });
  return desk;
}
