// Times the rows of one actionTime run per message; see timing.js.
import { serveWorker } from './timing.js';

serveWorker('actionTime', self);
