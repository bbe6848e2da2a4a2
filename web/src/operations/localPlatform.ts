// The local-phone platform and the dispatcher the page exposes as `window.GroupController`: every
// menu, panel and relayed request runs its phone operations through here, on the platform's
// selected phones (the control targets, or the selection list while "操控小屏" is on).
import { invokeAny } from '@/native/invoke';
import { pageBus } from '@/utils/emitter';
import { closeApp, launchApp, uninstallApp, type AppEntry } from './apps';
import { rebootPhones } from './controls';
import { distributeFiles, pushFiles, type PairReport, type PlanEntry } from './files';
import { createInstallQueue, installOnPhones, type ImportFile, type InstallQueue, type QueueRecord } from './installQueue';
import { bindOperations, operationSeams, type OperationSeams, type Phone } from './runner';
import { ScreenshotBatcher } from './screenshots';

export class LocalPlatform {
  readonly name = 'local';
  selected: Phone[] = [];
  private readonly shots = new ScreenshotBatcher();

  constructor(private readonly remove: (serial: string) => void) {}

  refresh(): void {
    const seams = operationSeams();
    this.selected = seams.smoothControl() ? seams.selectionList() : seams.controlTargets();
  }

  restart(): Promise<Phone[]> {
    return rebootPhones(this.selected, this.remove);
  }

  // Installs every file on each phone (the selected ones unless given); reports every reply;
  // resolves when all are in. The record ends when its count reaches its total (InstallQueue.settle).
  async installIPA(files: string[], queue: InstallQueue, record: QueueRecord, phones: Phone[] = this.selected): Promise<void> {
    await installOnPhones(files, [...phones], (serial, path) => invokeAny('app_install', { serial, path }), (phone, file, msg) =>
      queue.settle(record, phone, file, msg),
    );
  }

  pushFile(files: ImportFile[], callback: (report: PairReport) => void, phones: Phone[] = this.selected): Promise<void> {
    return pushFiles(files, [...phones], callback);
  }

  distributionFile(plan: PlanEntry[], hooks: Parameters<typeof distributeFiles>[1]): Promise<void> {
    return distributeFiles(plan, hooks);
  }

  launchApp(bundleId: string): Promise<void> {
    return launchApp(bundleId, this.selected);
  }

  closeApp(path: string): Promise<void> {
    return closeApp(path, this.selected);
  }

  uninstallApp(entry: AppEntry, onFailed: (phone: Phone) => void): Promise<Phone[]> {
    return uninstallApp(entry, onFailed);
  }

  shotToDesktop(phone?: Phone): Promise<void> {
    return this.shots.request(phone);
  }
}

// One dispatcher per page: forwards an operation to every registered platform.
export class GroupController {
  readonly platforms: LocalPlatform[] = [];
  register(platform: LocalPlatform): void {
    this.platforms.push(platform);
  }
  get local(): LocalPlatform | undefined {
    return this.platforms.find((p) => p.name === 'local');
  }
}

export interface PlatformStart {
  seams: Partial<OperationSeams>;
  remove: (serial: string) => void;
  // The values whose change re-evaluates the selected phones (current, right-clicked, controlled).
  watchSelection: (refresh: () => void) => void;
  openDialog: (type: 'apk' | 'file') => void;
}

export function startLocalPlatform(start: PlatformStart): { platform: LocalPlatform; queue: InstallQueue; controller: GroupController } {
  bindOperations(start.seams);
  const platform = new LocalPlatform(start.remove);
  const controller = new GroupController();
  controller.register(platform);
  const queue = createInstallQueue(start.openDialog);
  platform.refresh();
  start.watchSelection(() => platform.refresh());
  pageBus.on('updateSelectDevice', () => {
    platform.selected = operationSeams().selectionList();
  });
  const w = window as unknown as Record<string, Record<string, unknown>>;
  // The stream side (set up earlier) has put home/setSize/setQuality/setFps on the same object.
  const group = (w.GroupController ??= {});
  const ops = ['restart', 'installIPA', 'pushFile', 'distributionFile', 'launchApp', 'closeApp', 'uninstallApp', 'shotToDesktop'] as const;
  for (const op of ops) group[op] = (...args: unknown[]) => (platform[op] as (...a: unknown[]) => unknown).apply(platform, args);
  group.controller = controller;
  (window as unknown as Record<string, unknown>).PlatformLocalSDK = platform;
  w.tools!.installQueue = queue;
  Object.defineProperty(window, 'showQueue', { configurable: true, get: () => queue.showQueue });
  return { platform, queue, controller };
}
