// Starts the page's Open API bridge: the socket is made closed, the page asks for it to open
// ("openapi-open") 1 s after each occasion — 500 ms after start, every change of the browser's
// online state, every sign-in — and a signed-in user whose token the service no longer accepts is
// signed out on such an occasion instead, which then opens nothing.
import { invoke } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { OpenApiBridge } from './bridge';
import { publishOpenApi, publishSwipes } from './openApi';

export interface BridgeStartContext {
  isLogin: () => boolean;
  signOut: () => void;
}

export const OPEN_DELAY_MS = 1000;
export const FIRST_OCCASION_MS = 500;

let bridge: OpenApiBridge | null = null;

export function openApiBridge(): OpenApiBridge | null {
  return bridge;
}

export async function openOccasion(ctx: BridgeStartContext): Promise<void> {
  if (ctx.isLogin()) {
    let valid = true;
    try {
      valid = (await invoke('check_client_token')) !== false;
    } catch (error) {
      console.warn('check_client_token', error);
    }
    if (!valid) {
      ctx.signOut();
      return;
    }
  }
  setTimeout(() => pageBus.emit('openapi-open'), OPEN_DELAY_MS);
}

export function startOpenApiBridge(ctx: BridgeStartContext): OpenApiBridge {
  const w = window as unknown as Record<string, unknown>;
  const api = (w.openApi ?? {}) as Record<string, unknown>;
  w.openApi = api;
  publishOpenApi(api);
  // The swipes join once the screen views' module has loaded: the next turn of the event loop.
  setTimeout(() => publishSwipes(api), 0);
  bridge = new OpenApiBridge(window, () => invoke('get_open_api_port'));
  const b = bridge;
  pageBus.on('openapi-open', () => b.open());
  pageBus.on('openapi-close', () => b.close());
  window.addEventListener('beforeunload', () => b.close());
  const occasion = () => void openOccasion(ctx);
  setTimeout(occasion, FIRST_OCCASION_MS);
  window.addEventListener('online', occasion);
  window.addEventListener('offline', occasion);
  pageBus.on('loginSuccess', occasion);
  return b;
}
