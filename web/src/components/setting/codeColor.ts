// The colour of the phone numbers on the small screens (plain entry "codeColorIndex"), applied as
// the body's CSS variable --codeColor.
import { watch, type Ref } from 'vue';
import { usePlainStorage } from '@/composables/storage';

export const codeColors = ['white', '#f35fbf', '#e384f9', '#9e81f7', '#2b9bdd', '#3dd18d', '#77dd37', '#e5b733'];

let index: Ref<number> | null = null;

export function useCodeColor(): Ref<number> {
  if (index) return index;
  index = usePlainStorage('codeColorIndex', 0);
  watch(index, (i) => document.body.style.setProperty('--codeColor', codeColors[i] ?? codeColors[0]), { immediate: true });
  return index;
}
