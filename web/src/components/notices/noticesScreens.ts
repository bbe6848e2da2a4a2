// The notices in the home screen, for the maker's own brands: the side-bar bell and the drawer
// with its detail dialog.
import { defineComponent, h } from 'vue';
import { Brand } from '@/brand/brand';
import type { SystemNotion } from '@/page/notices';
import { fill } from '../slots';
import NoticesDrawer from './NoticesDrawer.vue';
import NoticesEntry from './NoticesEntry.vue';

export function startNoticeScreens(notion: SystemNotion): void {
  const entry = defineComponent(() => () => h(NoticesEntry, { notion }));
  const drawer = defineComponent(() => () => h(NoticesDrawer, { notion }));
  fill('sidebar', 'notices', entry, () => Brand.isVantrel);
  fill('homeDialogs', 'notices', drawer, () => Brand.isVantrel);
}
