// The items of the phone menus in this product: keys, texts, which menu, initial place, when
// they are offered and when disabled. Actions are bound by the menu (./menuActions.ts), so this
// table stays data that tests can read.
import type { MenuName, OrderItem } from './menuOrder';
import { isAccessible, isAvailable, isOnline, type Phone } from './runner';

export interface MenuContext {
  phone: Phone;
  menu: MenuName;
  tagType: string;
  // The tag group the menu was opened on ("all", "notTag" or a tag id), when any.
  tagGroup?: string;
  // The phone's running task type (undefined when none).
  taskType?: string;
  // The phone's screen is locked (from screen_locked).
  locked?: boolean;
}

export interface ItemSpec extends OrderItem {
  text: string | ((ctx: MenuContext) => string);
  // Offered in this menu for this phone (false removes it from the menu and the search).
  show?: (ctx: MenuContext) => boolean;
  disabled?: (ctx: MenuContext) => boolean;
  popconfirm?: string;
  isRender?: boolean;
}

const notOnline = ({ phone }: MenuContext) => !isOnline(phone);
const accessibleOrOffline = ({ phone }: MenuContext) => isAccessible(phone) || !isOnline(phone);
const notAvailable = ({ phone }: MenuContext) => !isAvailable(phone);

export const MENU_ITEMS: ItemSpec[] = [
  { key: 'openScreen', text: '打开大屏', mode: 'right', disabled: notOnline },
  { key: 'changeSort', text: '修改编号', dropToHide: false },
  { key: 'changeName', text: '修改名称', dropToHide: false },
  {
    key: 'iphoneLockScreen',
    text: (ctx) => (ctx.locked ? '一键解锁' : '一键锁屏'),
    show: (ctx) => ctx.tagType === 'local',
    disabled: ({ phone }) => Boolean(phone.hide) || !isAvailable(phone) || Number(phone.mode) === 3,
  },
  { key: 'moveTag', text: '移动标签' },
  { key: 'pasteText', text: '粘贴文本' },
  {
    key: 'restart',
    text: '重启手机',
    popconfirm: '确定重启选中的手机吗？',
    disabled: (ctx) => isAccessible(ctx.phone) || Boolean(ctx.taskType),
  },
  { key: 'installIPA', text: '安装IPA', disabled: accessibleOrOffline },
  { key: 'batchInput', text: '文字分发', disabled: notOnline },
  { key: 'batchFile', text: '文件分发', disabled: accessibleOrOffline },
  { key: 'pushFile', text: '导入文件', disabled: accessibleOrOffline },
  { key: 'exportClipboard', text: '导出粘贴板', disabled: accessibleOrOffline },
  {
    key: 'screenShot',
    text: '截图到电脑',
    defaultHide: true,
    disabled: ({ phone }) => !phone.hide && (isAccessible(phone) || !isOnline(phone)),
  },
  {
    key: 'screenShotPhone',
    text: '截图到相册',
    defaultHide: true,
    show: ({ phone }) => !phone.hide,
    disabled: accessibleOrOffline,
  },
  {
    key: 'autoTouch',
    text: (ctx) => (ctx.taskType === 'autoTouch' ? '停止滑屏' : '自动滑屏'),
    disabled: (ctx) => !isAvailable(ctx.phone) || (Boolean(ctx.taskType) && ctx.taskType !== 'autoTouch'),
  },
  {
    key: 'actionRecord',
    text: '录制动作',
    disabled: (ctx) => isAccessible(ctx.phone) || !isAvailable(ctx.phone) || Boolean(ctx.taskType),
  },
  { key: 'actionExecute', text: '执行动作', show: ({ phone }) => isAvailable(phone), disabled: notAvailable },
  { key: 'actionStopPlay', text: '停止动作', show: (ctx) => ctx.taskType === 'action', disabled: notAvailable },
  { key: 'deviceTaskList', text: '执行列表' },
  { key: 'quickReply', text: '快捷短语' },
  { key: 'rotateLeft', text: '向左旋转', mode: 'big' },
  { key: 'rotate', text: '向右旋转', mode: 'big' },
  { key: 'currentPrev', text: '上个屏幕', mode: 'big' },
  { key: 'currentNext', text: '下个屏幕', mode: 'big' },
  { key: 'mockUpTouch', text: '上滑', disabled: notAvailable },
  { key: 'mockDownTouch', text: '下滑', disabled: notAvailable },
  { key: 'mockLeftTouch', text: '左滑', disabled: notAvailable },
  { key: 'mockRightTouch', text: '右滑', disabled: notAvailable },
  { key: 'removeDevice', text: '删除设备', show: ({ phone }) => !isOnline(phone) },
  {
    key: 'moveOutTag',
    text: '移出标签',
    mode: 'right',
    show: (ctx) => Boolean(ctx.tagGroup) && ctx.tagGroup !== 'all' && ctx.tagGroup !== 'notTag',
  },
  { key: 'hideFun', text: '隐藏功能', dropToHide: false, defaultShowIndex: 200 },
];

// Per-menu initial places that differ between the two menus.
const hiddenIn: Record<MenuName, string[]> = {
  rightClick: ['restart'],
  big: ['batchInput', 'batchFile'],
};

// The items one menu builds, with their initial place for that menu.
export function buildItems(menu: MenuName): ItemSpec[] {
  return MENU_ITEMS.map((item) => (hiddenIn[menu].includes(item.key) ? { ...item, defaultHide: true } : item));
}

// A phone shared by another account shows only these items.
export const SHARED_PHONE_KEYS = ['changeSort', 'changeName', 'moveTag', 'shareDevice', 'manageShare', 'reConnection'];

export function itemText(item: ItemSpec, ctx: MenuContext): string {
  return typeof item.text === 'function' ? item.text(ctx) : item.text;
}

// The resolved state of one item for a phone: what the menu draws.
export function itemState(item: ItemSpec, ctx: MenuContext): { key: string; name: string; show: boolean; disabled: boolean } {
  return {
    key: item.key,
    name: itemText(item, ctx),
    show: item.show ? item.show(ctx) : true,
    disabled: item.disabled ? item.disabled(ctx) : false,
  };
}

export interface ResolvedItem {
  key: string;
  name: string;
  show: boolean;
  disabled: boolean;
  defaultHide?: boolean;
  defaultShowIndex?: number;
  dropToHide?: boolean;
  popconfirm?: string;
}

// The items of one menu resolved for a phone, in built order, ready for ordering and search.
export function resolveItems(items: ItemSpec[], ctx: MenuContext): ResolvedItem[] {
  return items.map((item) => ({
    ...itemState(item, ctx),
    defaultHide: item.defaultHide,
    defaultShowIndex: item.defaultShowIndex,
    dropToHide: item.dropToHide,
    popconfirm: item.popconfirm,
  }));
}
