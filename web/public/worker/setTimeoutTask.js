// Times the rows of one setTimeoutTask run per message; see timing.js.
import { serveWorker } from './timing.js';

serveWorker('setTimeoutTask', self);
