// The native configuration (config.toml) as the page edits it: read at start, merged over the
// page's defaults group by group, and written back whole at most once per 500 ms after changes.
import { watch, type Ref } from 'vue';
import { invoke, errorText } from '@/native/invoke';
import { isPlainObject } from '@/utils/json';
import type { NativeConfig } from './pageState';

export const nativeConfigWriteDelay = 500;

// A group of the reply replaces the default group whole; groups it lacks keep their defaults.
export function mergeNativeConfig(defaults: NativeConfig, reply: Record<string, unknown>): NativeConfig {
  const out: NativeConfig = { ...defaults };
  for (const [group, value] of Object.entries(reply)) {
    if (isPlainObject(value)) out[group] = value;
  }
  return out;
}

// Reads the configuration into `target`; from then on every change is written back (the last
// state within each 500 ms). An empty or unusable reply leaves the defaults and writes nothing.
// Returns the function that stops the write-back.
export async function startNativeConfig(target: Ref<NativeConfig>): Promise<() => void> {
  let reply: unknown;
  try {
    reply = await invoke('read_config');
  } catch (error) {
    console.error('read_config', errorText(error));
    return () => {};
  }
  if (!isPlainObject(reply)) return () => {};
  target.value = mergeNativeConfig(target.value, reply);

  let timer: ReturnType<typeof setTimeout> | undefined;
  const write = () => {
    timer = undefined;
    invoke('write_config', { strConfig: JSON.stringify(target.value) }).catch((error: unknown) =>
      console.error('write_config', errorText(error)),
    );
  };
  const stop = watch(
    target,
    () => {
      if (timer === undefined) timer = setTimeout(write, nativeConfigWriteDelay);
    },
    { deep: true },
  );
  return () => {
    stop();
    if (timer !== undefined) clearTimeout(timer);
  };
}
