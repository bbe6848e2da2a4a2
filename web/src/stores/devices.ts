// The phones the page knows, as far as the start and the home screen need them: the map of phones
// (replaced by a new map whenever its set of phones changes), the phones being prepared, and the
// selection. The device store of the wall fills these.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';

export interface PagePhone {
  serial: string;
  [field: string]: unknown;
}

export const useDevicesStore = defineStore('devicesStore', () => {
  const deviceMap = shallowRef(new Map<string, PagePhone>());
  const preparing = ref(0);
  const selected = ref<string[]>([]);
  const deviceList = computed(() => [...deviceMap.value.values()]);
  const selectedCount = computed(() => selected.value.length);
  return { deviceMap, preparing, selected, deviceList, selectedCount };
});
