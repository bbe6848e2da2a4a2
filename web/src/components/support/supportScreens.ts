// The support features in the home screen: the welcome view's contacts and the chat assistant
// (the maker's own brands), and the control panel's advertising banner.
import { defineComponent, h, ref, shallowRef, watch } from 'vue';
import { Brand } from '@/brand/brand';
import { errorText, invokeAny } from '@/native/invoke';
import { contactGroups, createAssistant, rotateContacts, type ShownContact } from '@/page/support';
import { fill } from '../slots';
import AdBanner from './AdBanner.vue';
import AssistantEntry from './AssistantEntry.vue';
import ContactsSection from './ContactsSection.vue';

export function startSupportScreens(state: { showVantrelAIcustomer: boolean }, user: { isLogin: boolean }): void {
  // Contacts: asked once, when the home screen's code loads.
  const shown = shallowRef<Record<number, ShownContact>>({});
  invokeAny('get_cs_qr_code_list').then(
    (reply) => (shown.value = rotateContacts(contactGroups(reply)).shown),
    (error: unknown) => console.warn('get_cs_qr_code_list', errorText(error)),
  );
  fill('welcome', 'contacts', defineComponent(() => () => h(ContactsSection, { shown: shown.value })), () => Brand.isVantrel);

  // The assistant record again on every sign-in.
  const assistant = createAssistant();
  watch(
    () => user.isLogin,
    (signedIn) => {
      if (signedIn) void assistant.load();
    },
  );
  fill(
    'sidebar',
    'aiCustomer',
    defineComponent(() => () => h(AssistantEntry, { assistant })),
    () => Brand.isVantrel && state.showVantrelAIcustomer,
  );

  // The banner's language filter: the system locale, every entry kept until it is known.
  const locale = ref<string | null>(null);
  invokeAny('get_windows_language').then(
    (reply) => (locale.value = typeof reply === 'string' ? reply : ''),
    (error: unknown) => console.warn('get_windows_language', errorText(error)),
  );
  fill('panelSetting', 'banner', defineComponent(() => () => h(AdBanner, { locale: locale.value })));
}
