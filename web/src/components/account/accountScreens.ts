// The account screens in the home screen: the sign-in dialog (shaken when it is open already),
// the account page of the cloud area, and their entries in the side bar and the control panel.
import { watch } from 'vue';
import { openLogin, type AccountState } from '@/page/account';
import { shakeDialog } from '../common/dialogStack';
import { fill } from '../slots';
import AccountDialog from './AccountDialog.vue';
import AccountEntry from './AccountEntry.vue';
import AccountPage from './AccountPage.vue';
import UserArea from './UserArea.vue';
import '@/styles/sideEntry.css';

export interface CloudPageState {
  showCloudPage: boolean;
  cloudMenu: string;
  shopType: string;
}

export function openSignIn(state: AccountState): void {
  openLogin(state, () => shakeDialog('login'));
}

export function openAccountPage(state: CloudPageState): void {
  state.cloudMenu = 'myAccount';
  state.shopType = 'myAccount';
  state.showCloudPage = true;
}

export function isAccountPageOpen(state: CloudPageState): boolean {
  return state.showCloudPage && state.cloudMenu === 'myAccount';
}

export function toggleAccountPage(state: CloudPageState): void {
  if (isAccountPageOpen(state)) state.showCloudPage = false;
  else openAccountPage(state);
}

export function startAccountScreens(state: AccountState & CloudPageState, user: { isLogin: boolean }): void {
  fill('homeDialogs', 'account', AccountDialog, () => state.showLogin);
  fill('homeDialogs', 'accountPage', AccountPage, () => isAccountPageOpen(state) && user.isLogin);
  fill('sidebar', 'account', AccountEntry);
  fill('panelUser', 'user', UserArea);
  // The cloud area needs an account: opened while signed out, it closes again and asks for one.
  watch(
    () => state.showCloudPage && !user.isLogin,
    (refused) => {
      if (!refused) return;
      state.showCloudPage = false;
      openSignIn(state);
    },
  );
}
