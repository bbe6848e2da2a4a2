// Opens an address from service or brand data outside the application: only http(s) addresses;
// anything else (javascript:, file:, a program path) is logged and left alone, so data from the
// network can never start a local program through the shell.
import { errorText } from '@/native/invoke';
import { shellOpen } from '@/native/shell';
import { isWebAddress } from '@/utils/sanitize';

export async function openOutside(address: unknown): Promise<boolean> {
  if (!isWebAddress(address)) {
    console.warn('not opened (not a web address):', address);
    return false;
  }
  try {
    await shellOpen(address);
    return true;
  } catch (error) {
    console.warn('plugin:shell|open', errorText(error));
    return false;
  }
}
