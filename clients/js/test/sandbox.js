// Starts scripts/sandbox.sh (the agent, the fake SEFAZ and the example page)
// for the client's tests, with the programs of an existing build
// (KORVANA_BUILD_DIR, default build/ of the checkout): nothing is built here.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

/**
 * @returns {Promise<{facts: any, init: any, control: (path: string, body?: any) => Promise<any>, stop: () => Promise<void>}>}
 */
export async function startSandbox() {
  const build = resolve(process.env.KORVANA_BUILD_DIR || join(ROOT, 'build'));
  const dir = mkdtempSync(join(tmpdir(), 'korvana-js-'));
  const ready = join(dir, 'ready.json');
  const child = spawn(
    'bash',
    [join(ROOT, 'scripts/sandbox.sh'), '--no-build', '--build-dir', build, '--dir', join(dir, 'sandbox'),
      '--headless', '--ready-file', ready],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const ended = new Promise((r) => child.on('exit', r));
  const deadline = Date.now() + 120000;
  while (!existsSync(ready)) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error(`the sandbox did not start:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const facts = JSON.parse(readFileSync(ready, 'utf8'));
  const init = JSON.parse(readFileSync(join(dir, 'sandbox/run/init.json'), 'utf8'));
  return {
    facts,
    init,
    output: () => output,
    async control(path, body) {
      const r = await fetch(facts.sefazControl + path, body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return r.json();
    },
    async stop() {
      child.kill('SIGTERM');
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
