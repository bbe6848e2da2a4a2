// Wires the network state and the device report to the page's stores; both warnings are on
// window.storage for the screens that consult them.
import { storageBrandCode } from '@/composables/storage';
import { arrivalHooks } from '@/stores/arrival';
import { useDevicesStore } from '@/stores/devices';
import { useUserStore } from '@/stores/user';
import { networkwarnShow2 } from './backendEvents';
import { networkwarnShow, startDeviceReports, startNetworkState, type ReportedPhone } from './serviceSchedule';

export function startServiceSchedule(): void {
  const devices = useDevicesStore();
  const user = useUserStore();
  Object.defineProperty(window.storage, 'networkwarnShow', { get: () => networkwarnShow.value, configurable: true });
  Object.defineProperty(window.storage, 'networkwarnShow2', { get: () => networkwarnShow2.value, configurable: true });
  startNetworkState();
  const reports = startDeviceReports({
    phones: () => devices.deviceList as ReportedPhone[],
    save: (phone, changes) => devices.changeDeviceInfoAndSave(phone as never, changes),
    account: () => (typeof user.user.email === 'string' ? user.user.email : ''),
    brandCode: storageBrandCode,
  });
  arrivalHooks.scheduleUsageReport = () => reports.phoneOnline();
}
