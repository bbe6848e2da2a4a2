// The "文件分发" dialog's state: the chosen files with their run marks, the number of files per
// phone, the plan over the phones, and one send that counts its answers. Kept apart from the
// component so that the flow (choose, cancel, resend) can be driven alone.
import { computed, reactive, ref, type Ref } from 'vue';
import { invokeAny } from '@/native/invoke';
import { addFiles, distributionPlan, plannedCount, type Call, type PlanEntry } from './files';
import { pairStatus, type ImportFile } from './installQueue';
import { isAvailable, type Phone } from './runner';

export interface DistributionFile extends ImportFile {
  loading: boolean;
  done: boolean;
  fail: boolean;
  failMsg: string;
}

export interface DistributionDeps {
  // The phones dealt to, already ordered (selection by number, else the current phone).
  phones(): Phone[];
  // The platform's distributionFile.
  distribute(plan: PlanEntry[], hooks: { before(x: { device: Phone; file: ImportFile }): void; handler(r: { msg: unknown; params: ImportFile }): void }): Promise<void>;
  call?: Call;
}

// The shell's file dialog: several files, no filter; [] when cancelled.
export async function chooseFiles(call: Call = invokeAny): Promise<string[]> {
  let reply: unknown;
  try {
    reply = await call('plugin:dialog|open', { options: { multiple: true } });
  } catch (error) {
    console.error('file dialog', error);
    return [];
  }
  if (typeof reply === 'string') return reply ? [reply] : [];
  return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export function createDistribution(deps: DistributionDeps) {
  const files = ref<DistributionFile[]>([]) as Ref<DistributionFile[]>;
  const perPhone = ref(1);
  const sending = ref(false);
  const counters = reactive({ finished: 0, planned: 0 });
  const phones = computed(() => deps.phones());
  const available = computed(() => phones.value.filter((p) => isAvailable(p)));
  const plan = computed(() => distributionPlan(files.value, phones.value, perPhone.value));
  const planned = computed(() => (files.value.length ? plannedCount(plan.value) : 0));

  function clearRuns(): void {
    for (const f of files.value) Object.assign(f, { loading: false, done: false, fail: false, failMsg: '' });
  }

  // Appends chosen files (one entry per full path). False when the dialog was cancelled: the
  // caller closes the distribution dialog then.
  async function add(): Promise<boolean> {
    const paths = await chooseFiles(deps.call);
    if (!paths.length) return false;
    const next = addFiles(files.value, paths).map((f) => ({ loading: false, done: false, fail: false, failMsg: '', ...f }));
    files.value = next;
    clearRuns();
    return true;
  }

  function remove(at: number): void {
    if (sending.value) return;
    files.value = files.value.filter((_, i) => i !== at);
    clearRuns();
  }

  function move(from: number, to: number): void {
    if (sending.value || from === to || from < 0 || to < 0 || from >= files.value.length || to >= files.value.length) return;
    const next = [...files.value];
    const [item] = next.splice(from, 1);
    next.splice(to, 0, item!);
    files.value = next;
    clearRuns();
  }

  function setPerPhone(n: number): void {
    perPhone.value = Math.max(1, Math.min(10, Math.floor(Number(n)) || 1));
    clearRuns();
  }

  async function send(): Promise<void> {
    if (sending.value || !planned.value) return;
    clearRuns();
    sending.value = true;
    counters.finished = 0;
    counters.planned = planned.value;
    const find = (file: ImportFile) => files.value.find((f) => f.dir === file.dir);
    try {
      await deps.distribute(plan.value, {
        before: ({ file }) => {
          const f = find(file);
          if (f) f.loading = true;
        },
        handler: ({ msg, params }) => {
          counters.finished++;
          const f = find(params);
          if (f) {
            const status = pairStatus(msg, params.name);
            f.loading = false;
            f.done = status.type === 1;
            f.fail = !f.done;
            f.failMsg = f.done ? '' : status.text;
          }
          if (counters.finished >= counters.planned) sending.value = false;
        },
      });
    } finally {
      sending.value = false;
    }
  }

  return { files, perPhone, sending, counters, phones, available, plan, planned, add, remove, move, setPerPhone, send };
}

export type Distribution = ReturnType<typeof createDistribution>;
