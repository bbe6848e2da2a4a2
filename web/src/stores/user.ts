// The user store "user:<brandCode>": the account of the last sign-in, kept whole in local storage.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { storageBrandCode } from '@/composables/storage';
import { pageBus } from '@/utils/emitter';
import { usePageState } from './pageState';

export interface UserRecord {
  email?: string;
  real_name?: string;
  identify_num?: string;
  token?: string;
  [field: string]: unknown;
}

function defineUserStore(id: string) {
  return defineStore(
    id,
    () => {
      const user = ref<UserRecord>({});
      const isLogin = computed(() => typeof user.value.email === 'string' && user.value.email !== '');

      function setUser(record: UserRecord | null | undefined): void {
        if (record) {
          record = { ...record, real_name: record.real_name ?? '', identify_num: record.identify_num ?? '' };
          if (typeof record.email === 'string' && record.email !== '')
            localStorage.setItem(`USER_ACCOUNT-${storageBrandCode()}`, record.email);
        }
        user.value = record ?? {};
        setTimeout(() => pageBus.emit('refresh_cloudTag'), 1000);
      }

      function logout(): void {
        user.value = {};
        pageBus.emit('logout');
        const state = usePageState();
        state.showCloudPage = false;
        // The cloud and virtual phones being prepared belong to the account.
        pageBus.emit('forgetPreparingRemotePhones');
        setTimeout(() => pageBus.emit('refresh_cloudTag'), 1000);
      }

      return { user, isLogin, setUser, logout };
    },
    { persist: true },
  );
}

const definitions = new Map<string, ReturnType<typeof defineUserStore>>();

export function useUserStore() {
  const id = `user:${storageBrandCode()}`;
  let use = definitions.get(id);
  if (!use) definitions.set(id, (use = defineUserStore(id)));
  return use();
}
