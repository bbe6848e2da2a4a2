// Where the input side learns of the shown screen views: each view's touch layer, whether it
// takes input, and its rotation. A view calls `mounted` again when those change.
import type { PagePhone } from '@/stores/devices';

export const viewHooks = {
  mounted: (_phone: PagePhone, _big: boolean, _layer: HTMLElement, _control: boolean, _rotate: number): void => {},
  unmounted: (_phone: PagePhone, _big: boolean): void => {},
};
