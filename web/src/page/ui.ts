// The UI library's message, dialog, notification and loading-bar services, usable from any module
// (not only from components). Messages stay open while the mouse is over them; the services
// follow the page's theme.
import { createDiscreteApi, darkTheme, type GlobalTheme } from 'naive-ui';
import { computed, shallowRef, type ShallowRef } from 'vue';

export const uiTheme: ShallowRef<GlobalTheme | null> = shallowRef(null);

export const ui = createDiscreteApi(['message', 'dialog', 'notification', 'loadingBar'], {
  configProviderProps: computed(() => ({ theme: uiTheme.value })),
  messageProviderProps: { keepAliveOnHover: true },
});

export { darkTheme };
