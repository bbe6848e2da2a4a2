// Scripts the page loads by fixed path rather than through its module graph: the paint worklet,
// the MD5 worker and the frame-decoding worker. Each is bundled from its TypeScript source as an
// ES module under its fixed name (workers are started with type "module"); the development
// server answers the same paths with the sources.
import type { Plugin } from 'vite';

export const fixedScripts: Record<string, string> = {
  'js/paint.js': 'src/workers/paint.ts',
  'js/md5.worker.js': 'src/workers/md5.worker.ts',
  'worker/locaImgDecodeWorker.js': 'src/workers/locaImgDecodeWorker.ts',
};

export function fixedScriptsPlugin(): Plugin {
  let building = false;
  return {
    name: 'vantrel-fixed-scripts',
    configResolved(config) {
      building = config.command === 'build';
    },
    buildStart() {
      if (!building) return;
      for (const [fileName, id] of Object.entries(fixedScripts)) {
        this.emitFile({ type: 'chunk', id, fileName, preserveSignature: 'strict' });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, _res, next) => {
        const source = req.url ? fixedScripts[req.url.split('?')[0]!.slice(1)] : undefined;
        if (source) req.url = `/${source}`;
        next();
      });
    },
  };
}
