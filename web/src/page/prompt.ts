// Prompts that the program sends the page (backend event "showPrompt"): a text, or a record
// {type, text, …options}, shown as a message of that type.
import { t } from '@/i18n';
import { listen } from '@/native/invoke';
import { isPlainObject } from '@/utils/json';
import { ui } from './ui';

const types = ['info', 'success', 'warning', 'error', 'loading'] as const;
type PromptType = (typeof types)[number];

export interface Prompt {
  type: PromptType;
  text: string;
  options: Record<string, unknown>;
}

// What a payload asks to show; undefined for nothing.
export function promptOf(payload: unknown): Prompt | undefined {
  const record = isPlainObject(payload) ? payload : { type: 'info', text: payload };
  const { type = 'info', text, ...options } = record;
  if (text === undefined || text === null || text === '') return undefined;
  if (!(types as readonly unknown[]).includes(type)) return undefined;
  return { type: type as PromptType, text: t(String(text)), options };
}

export function showPrompt(payload: unknown): void {
  const prompt = promptOf(payload);
  if (prompt) ui.message[prompt.type](prompt.text, prompt.options);
}

export function listenPrompts(): () => void {
  return listen('showPrompt', showPrompt);
}
