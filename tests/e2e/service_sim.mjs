// service-sim, the stand-in for the maker's services, as a child process of a page test:
//
//   const sim = await ServiceSim.start(install.folder);  // writes services.toml there
//   await sim.control({ cmd: 'add_notice', notice: {...} });
//   await sim.stop();
//
// Environment: SERVICE_SIM (the built service-sim).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { jsonLineCommand } from './program.mjs';

export class ServiceSim {
  static async start(folder) {
    const program = process.env.SERVICE_SIM;
    if (!program) throw new Error('SERVICE_SIM names the built service-sim');
    const child = spawn(program, ['--write-settings', path.join(folder, 'services.toml')], { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const ready = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`service-sim did not start: ${seen}`)), 30000);
      child.on('exit', (code) => reject(new Error(`service-sim ended with ${code}: ${seen}`)));
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        const control = /control 127\.0\.0\.1:(\d+)/.exec(seen);
        const demo = /demo account (\S+) password (\S+); verification code (\S+)/.exec(seen);
        if (control && demo && /wrote /.test(seen)) {
          clearTimeout(timer);
          resolve({ port: Number(control[1]), user: demo[1], password: demo[2], code: demo[3] });
        }
      });
    });
    child.removeAllListeners('exit');
    return new ServiceSim(child, ready);
  }

  constructor(child, ready) {
    this.child = child;
    this.port = ready.port;
    this.demo = { user: ready.user, password: ready.password, code: ready.code };
  }

  // One command on the control socket; resolves with the reply, rejects when it is not ok.
  control(command) {
    return jsonLineCommand(this.port, command, 'service-sim');
  }


  // The requests the services received on one path.
  async requests(pathName) {
    const { records } = await this.control({ cmd: 'records' });
    return records.filter((r) => r.path === pathName);
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await ended;
  }
}

// A sign-in re-opens the program's event stream with the new session's token at once: the test
// pushes only once a stream asked for after the sign-in's answer, carrying a token, is open.
export async function signedInEventStream(sim, waitFor) {
  const logins = await sim.requests('/clientLogin');
  const signedInAt = logins.length ? (logins[logins.length - 1].answered_us ?? 0) : 0;
  await waitFor('an event stream of the signed-in session', async () => {
    const streams = await sim.requests('/events');
    const newest = streams[streams.length - 1];
    if (!newest || newest.received_us <= signedInAt || !newest.record?.token) return false;
    return (await sim.control({ cmd: 'event_streams' })).streams > 0;
  });
  // The new stream's headers have a moment to arrive.
  await new Promise((r) => setTimeout(r, 1000));
}
