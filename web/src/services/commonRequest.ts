// The page's request to the maker's account service through the program (it adds the session
// token and the common fields and encrypts): the reply record when its code is 100000, else the
// service's message is shown and the request fails with the reply.
import { t } from '@/i18n';
import { invokeAny } from '@/native/invoke';
import { deserialize } from '@/composables/storage';
import { ui } from '@/page/ui';
import { isPlainObject } from '@/utils/json';

export interface ServiceReply {
  code?: number;
  msg?: string;
  data?: unknown;
  [field: string]: unknown;
}

export const okCode = 100000;

export async function commonRequest(
  api: string,
  params: Record<string, unknown> = {},
  options: { path?: string } = {},
): Promise<ServiceReply> {
  const path = options.path ?? 'tp_common_request';
  // Read at each request, so switching it on in the running page takes effect at once.
  if (deserialize<boolean>(localStorage.getItem('commonRequestLog') ?? 'false', false) === true) console.log('commonRequest', api, params);
  const reply = await invokeAny(path, { api, params });
  if (isPlainObject(reply) && reply.code === okCode) return reply as ServiceReply;
  const msg = isPlainObject(reply) ? reply.msg : undefined;
  if (typeof msg === 'string' && msg !== '') ui.message.error(/^[A-Za-z]/.test(msg) ? t(msg) : msg);
  throw reply;
}
