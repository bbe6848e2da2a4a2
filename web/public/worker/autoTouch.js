// Times the rows of one autoTouch run per message; see timing.js.
import { serveWorker } from './timing.js';

serveWorker('autoTouch', self);
