// What the task dialogs share: the task whose settings the action dialog edits (null: the dialog
// creates tasks), and the recorded-action kind of the current list.
import { ref } from 'vue';
import type { TagType } from '@/stores/pageState';

export const editingTaskId = ref<number | null>(null);

export const actionKind = (tagType: TagType): 'local' | 'virtual' => (tagType === 'local' ? 'local' : 'virtual');

// The next moment, within the coming 24 hours, at the given hour and minute.
export function nextAt(hour: number, minute: number, now = Date.now()): number {
  const d = new Date(now);
  d.setHours(hour, minute, 0, 0);
  if (d.getTime() < Math.floor(now / 60_000) * 60_000) d.setDate(d.getDate() + 1);
  return d.getTime();
}
