// Puts the distribution, text-distribution, pasteboard-export and device-list dialogs on the home
// screen (each opened by its page-state flag) and the stream regulator under the control panel.
import { defineComponent, h } from 'vue';
import { fill } from '@/components/slots';
import { createPasteboardExport, type PasteboardRow } from '@/operations/controls';
import { distributionPhones } from '@/operations/files';
import type { LocalPlatform } from '@/operations/localPlatform';
import type { Phone } from '@/operations/runner';
import { ui } from '@/page/ui';
import type { PagePhone, useDevicesStore } from '@/stores/devices';
import type { usePageState } from '@/stores/pageState';
import { textBytes } from '@/text/textPath';
import { pageBus } from '@/utils/emitter';
import { sendControlEvent } from '@/wire/channel';
import { deviceControlMap } from '@/wire/input';
import BatchFileDialog from './BatchFileDialog.vue';
import BatchInputDialog from './BatchInputDialog.vue';
import ClipboardDialog from './ClipboardDialog.vue';
import DeviceListDialog from './DeviceListDialog.vue';
import StreamRegulator from './StreamRegulator.vue';

type Devices = ReturnType<typeof useDevicesStore>;
type State = ReturnType<typeof usePageState>;

const byNumber = (a: Phone, b: Phone) => (Number(a.sort) || 0) - (Number(b.sort) || 0);

// Typed text goes through the phone's input channel; nothing is sent to a phone without a view.
function typeText(phone: Phone, text: string): void {
  if (!deviceControlMap.has(`${phone.serial}-smail`) && !deviceControlMap.has(`${phone.serial}-big`)) return;
  sendControlEvent(phone.serial, textBytes(text), { delay: 0 });
}

export function startOperationDialogs(platform: LocalPlatform, devices: Devices, state: State): void {
  const flags = state as unknown as Record<string, unknown>;
  const selected = () => Object.values(devices.selectDevices as Record<string, PagePhone>);

  fill(
    'homeDialogs',
    'batchFile',
    defineComponent({
      name: 'BatchFileHost',
      setup: () => () =>
        h(BatchFileDialog, {
          phones: () => distributionPhones(selected(), devices.current as PagePhone | null),
          distribute: (plan, hooks) => platform.distributionFile(plan, hooks),
          show: Boolean(state.showBatchFile),
          'onUpdate:show': (v: boolean) => (state.showBatchFile = v),
        }),
    }),
    () => Boolean(state.showBatchFile),
  );

  fill(
    'homeDialogs',
    'batchInput',
    defineComponent({
      name: 'BatchInputHost',
      setup: () => () =>
        h(BatchInputDialog, {
          phones: () => {
            const list = selected();
            const cur = devices.current as PagePhone | null;
            if (cur && !list.some((p) => p.serial === cur.serial)) list.push(cur);
            return list.sort(byNumber);
          },
          typeText,
          notify: (text: string) => void ui.message.success(text),
          show: Boolean(state.showBatchInput),
          'onUpdate:show': (v: boolean) => (state.showBatchInput = v),
        }),
    }),
    () => Boolean(state.showBatchInput),
  );

  // The export's rows and the number of phones asked, set by the menu item or the page event.
  const clipboard = () => flags.showClipboard as { rows: PasteboardRow[]; count: number } | false;
  fill(
    'homeDialogs',
    'clipboard',
    defineComponent({
      name: 'ClipboardHost',
      setup: () => () => {
        const value = clipboard();
        return value ? h(ClipboardDialog, { rows: value.rows, count: value.count, onClose: () => (flags.showClipboard = false) }) : null;
      },
    }),
    () => Boolean(clipboard()),
  );
  const exportPasteboards = createPasteboardExport({
    selection: () => devices.selectAll as PagePhone[],
    known: (serial) => (devices.deviceList as PagePhone[]).find((p) => p.serial === serial),
    loading: (text) => ui.message.loading(text, { duration: 0, closable: true }),
  });
  pageBus.on('exportClipboard', (opts?: { onOk?: (r: unknown) => void; deviceArray?: Phone[]; type?: 'string' | 'array' }) => {
    void exportPasteboards({
      deviceArray: opts?.deviceArray,
      type: opts?.type,
      onOk: (result, phones) => {
        if (opts?.onOk) opts.onOk(result);
        else if (Array.isArray(result)) flags.showClipboard = { rows: result, count: phones.length };
      },
    });
  });

  fill(
    'homeDialogs',
    'systemDiagnose',
    defineComponent({
      name: 'DeviceListHost',
      setup: () => () =>
        h(DeviceListDialog, { show: Boolean(state.showSystemDiagnose), 'onUpdate:show': (v: boolean) => (state.showSystemDiagnose = v) }),
    }),
    () => Boolean(state.showSystemDiagnose),
  );

  fill('panelSetting', 'regulator', StreamRegulator);
}
