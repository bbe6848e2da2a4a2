// MD5 worker (/js/md5.worker.js): {id, file} in, {id, md5Value} out (lower-case hex of the file's
// bytes). A read error is raised in the worker.
import SparkMD5 from 'spark-md5';

export async function md5Reply(data: { id: unknown; file: Blob }): Promise<{ id: unknown; md5Value: string }> {
  const bytes = await data.file.arrayBuffer();
  return { id: data.id, md5Value: SparkMD5.ArrayBuffer.hash(bytes) };
}

const scope = globalThis as unknown as { postMessage?(m: unknown): void; onmessage?: ((e: MessageEvent) => void) | null; WorkerGlobalScope?: unknown };
if (scope.WorkerGlobalScope !== undefined && scope.postMessage) {
  scope.onmessage = (event: MessageEvent) => {
    void md5Reply(event.data as { id: unknown; file: Blob }).then((reply) => scope.postMessage!(reply));
  };
}
