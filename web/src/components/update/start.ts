// The update dialog, the side bar's update hint and the version tab.
import { fill } from '@/components/slots';
import { startUpdateFlow } from '@/page/update';
import UpdateDialog from './UpdateDialog.vue';
import UpdateHint from './UpdateHint.vue';
import VersionPanel from './VersionPanel.vue';

export function startUpdateScreens(): void {
  startUpdateFlow();
  fill('app', 'updateDialog', UpdateDialog);
  fill('sidebar', 'updateHint', UpdateHint);
  fill('panelVersion', 'version', VersionPanel);
}
