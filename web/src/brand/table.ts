// The built-in brand table: one row per brand code. Only the maker's own editions are built in;
// partners' rows are configuration of their builds.

export interface BrandColors {
  main: string;
  controlBg: string;
  darkMain?: string;
  mainStart?: string;
  mainEnd?: string;
  logoBg?: string;
  [name: string]: string | undefined;
}

export interface BrandRow {
  color?: BrandColors;
  name?: string;
  title?: string;
  subTitle?: string;
  titleClass?: string;
  subTitleClass?: string;
  logoClass?: string;
  imgClass?: string;
  logoTextClass?: string;
  bodyClass?: string;
  lang?: string;
  product?: 'ios' | 'android' | 'cloud' | 'peripherals';
  contact?: string;
  contactPrompt?: string;
  contactIcon?: string;
  contactIconLink?: string;
  contactQrcode?: [string, string][];
  banner?: [string, string, string?][];
  links?: Record<string, string>;
  statistics?: { id?: string; ck?: string };
  config?: Record<string, unknown>;
  storage?: Record<string, unknown>;
  logoPath?: string;
  cloudPhone?: boolean;
  [member: string]: unknown;
}

export const defaultBrandCode = 'QBRTN77777';
export const makerBrandCodes = [defaultBrandCode, 'QBRTN4K2PX', 'QBRTN6F3DL', 'QBRTN8M5WJ'] as const;
export const cloudPhoneBrandCode = 'QBRTN6F3DL';
export const abroadBrandCode = 'Y2CFM8R5KV';

const makerColors: BrandColors = { main: '#27b148', controlBg: 'linear-gradient(65deg, #346463, #27b148)' };

export const brandTable: Record<string, BrandRow> = {
  QBRTN77777: {
    name: '万澜投屏',
    title: '万澜投屏',
    subTitle: '一台电脑，操控所有手机',
    color: { ...makerColors },
    logoPath: '/brand/QBRTN77777/logo.png',
  },
  QBRTN4K2PX: {
    name: '万澜群控',
    title: '万澜群控',
    subTitle: '批量操控，省时省力',
    color: { ...makerColors },
    logoPath: '/brand/QBRTN4K2PX/logo.png',
  },
  QBRTN6F3DL: {
    name: '万澜云手机',
    title: '万澜云手机',
    subTitle: '云端手机，随时操控',
    color: { ...makerColors },
    product: 'cloud',
    cloudPhone: true,
    storage: { tagType: 'virtual' },
    logoPath: '/brand/QBRTN6F3DL/logo.png',
  },
  QBRTN8M5WJ: {
    name: '万澜外设版',
    title: '万澜外设版',
    subTitle: '键鼠外设，直连手机',
    color: { ...makerColors },
    product: 'peripherals',
    lang: 'zh-CN',
    logoPath: '/brand/QBRTN8M5WJ/logo.png',
  },
};

// The 12 theme colours of the maker's own brands: a main colour and the colours of the control
// background's gradient.
export interface ThemeColor {
  main: string;
  colors?: string[];
  controlBg?: string;
}

export const themeColors: ThemeColor[] = [
  { main: '#27b148', colors: ['#346463', '#27b148'] },
  { main: '#69c142', colors: ['#10a37a', '#69a51d'] },
  { main: '#38a86c', colors: ['#3e9f2d', '#785be1'] },
  { main: '#5b89e7', colors: ['#3d3393', '#2b76b9', '#2cacd1', '#35eb93'] },
  { main: '#47a8e0', colors: ['#2f769f', '#4cd5b0'] },
  { main: '#2eb991', colors: ['#1f8f52', '#23b9b4'] },
  { main: '#a988f5', colors: ['#6f3ac5', '#498fea'] },
  { main: '#ba73f3', colors: ['#bc3ac5', '#3cb0d5'] },
  { main: '#a77aec', colors: ['#b721ff', '#21d4fd'] },
  { main: '#d38d39', colors: ['#b5541b', '#dfaa2c'] },
  { main: '#dc59e1', colors: ['#bd29bf', '#cd8b24'] },
  { main: '#ec8468', colors: ['#c73493', '#cfb01c'] },
];
