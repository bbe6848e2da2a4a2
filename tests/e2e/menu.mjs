// Helpers of the phone-menu tests: the right-click menu and opening it on a phone's cell.
import { cellOf } from './wall.mjs';

export const menu = (page) => page.locator('.right-click-menu');

// Closes an open menu, then right-clicks the phone's cell (modifiers: ['Control'] adds the phone
// to the selection) and waits for the menu.
export async function openMenu(page, serial, modifiers = []) {
  await page.keyboard.press('Escape');
  await menu(page).waitFor({ state: 'detached', timeout: 5000 });
  await cellOf(page, serial).click({ button: 'right', modifiers });
  await menu(page).waitFor({ timeout: 5000 });
}
