// How the client reads each kind of answer, over a stand-in fetch that
// answers from a script: which answers are results, which are errors (of
// which class), and which are tried again and how often.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  AgentUnreachableError,
  CompanyNotLoadedError,
  KorvanaClient,
  KorvanaHttpError,
  OriginNotAuthorizedError,
} from '../korvana.js';

const json = (status, body, headers = {}) => () =>
  Response.json(body, { status, headers });
const page = (status) => () =>
  new Response(`<h1>${status}</h1>`, { status, headers: { 'Content-Type': 'text/html' } });
const never = (url, init) =>
  new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(init.signal.reason)));

// A client whose fetch plays `script` (one step per try, the last repeated).
function scripted(script, options = {}) {
  const tries = [];
  const client = new KorvanaClient({
    retry: { baseDelayMs: 5, maxDelayMs: 40 },
    timeoutMs: 200,
    ...options,
    fetch: (url, init) => {
      tries.push({ url, body: init.body, at: Date.now() });
      return script[Math.min(tries.length, script.length) - 1](url, init);
    },
  });
  return { client, tries };
}

const record = { status: 'rejected', sefaz: { cStat: 225, message: 'Falha no Schema' }, sentToSefaz: false };
const cases = [
  // [name, call, script, expected: a record or an error class, tries]
  ['an emission answered 200', 'emit', [json(200, record)], record, 1],
  ['a refused event answered 400 is a result', 'cancel',
    [json(400, { status: 'error', message: 'A justificativa é curta.' })],
    { status: 'error', message: 'A justificativa é curta.' }, 1],
  ['the same refusal answered 200', 'cancel', [json(200, { status: 'rejected', sefaz: { cStat: 218 } })],
    { status: 'rejected', sefaz: { cStat: 218 } }, 1],
  ['an unknown company', 'emit',
    [json(400, { status: 'error', message: 'Empresa não carregada na memória.' })], CompanyNotLoadedError, 1],
  ['an unknown company at a transmission', 'transmit',
    [json(400, { status: 'error', message: 'Empresa não carregada.' })], CompanyNotLoadedError, 1],
  ['an origin the station refuses', 'emit', [json(403, {
    status: 'error',
    error: 'A origem http://pdv.example não está autorizada a usar o agente Korvana desta estação. ...',
  })], OriginNotAuthorizedError, 1],
  ['a station action refused', 'emit', [page(403)], KorvanaHttpError, 1],
  ['a body too large', 'emit', [page(413)], KorvanaHttpError, 1],
  ['a body that is not JSON', 'emit', [page(415)], KorvanaHttpError, 1],
  ['busy, then the result', 'emit', [json(503, {}, { 'Retry-After': '0' }), json(200, record)], record, 2],
  ['a failure inside the agent, then the result', 'emit',
    [json(500, { status: 'error', message: 'Falha na emissão: x' }), json(200, record)], record, 2],
  ['failures until the tries run out', 'emit', [page(500)], KorvanaHttpError, 5],
  ['a transmission is not repeated by default', 'transmit', [page(502)], KorvanaHttpError, 1],
  ['an event is not repeated by default', 'cancel', [() => Promise.reject(new TypeError('fetch failed'))],
    AgentUnreachableError, 1],
  ['an answer that never comes', 'emit', [never], AgentUnreachableError, 5],
  ['a connection refused, then the result', 'emit',
    [() => Promise.reject(new TypeError('fetch failed')), json(200, record)], record, 2],
  ['pending results are read again after a failure', 'pending', [page(500), json(200, {})], {}, 2],
  ['companies the agent refuses are not sent again', 'init',
    [json(500, { status: 'error', message: 'Limite de 64 empresas por estação atingido' })], KorvanaHttpError, 1],
  ['companies sent again while the agent is busy', 'init',
    [json(503, {}, { 'Retry-After': '0' }), json(200, { status: 'ok', message: 'Estação pronta.' })],
    { status: 'ok', message: 'Estação pronta.' }, 2],
];

for (const [name, call, script, expected, count] of cases) {
  test(name, async () => {
    const { client, tries } = scripted(script);
    const body = { companyId: 'loja-1', documentId: 'venda-1' };
    const outcome = await client[call](call === 'pending' ? undefined : body).then(
      (r) => r, (e) => e);
    if (typeof expected === 'function') {
      assert.ok(outcome instanceof expected, `${outcome?.name}: ${outcome?.message}`);
    } else {
      assert.deepEqual(outcome, expected);
    }
    assert.equal(tries.length, count);
    // Every try sent the very same bytes.
    assert.equal(new Set(tries.map((t) => t.body)).size, 1);
  });
}

test('an error says what happened', async () => {
  const unknown = await scripted([json(400, { status: 'error', message: 'Empresa não carregada na memória.' })])
    .client.emit({ companyId: 'loja-9' }).catch((e) => e);
  assert.equal(unknown.companyId, 'loja-9');
  assert.match(unknown.message, /"loja-9" não está registrada no agente .*POST \/api\/fiscal\/init/);
  const origin = await scripted([json(403, { status: 'error', error: 'A origem http://pdv.example não está autorizada.' })])
    .client.pending().catch((e) => e);
  assert.equal(origin.origin, 'http://pdv.example');
  assert.equal(origin.message, 'A origem http://pdv.example não está autorizada.');
  const slow = await scripted([never], { retry: { attempts: 1 }, timeoutMs: 30 }).client.emit({}).catch((e) => e);
  assert.match(slow.message, /não respondeu em http:\/\/127\.0\.0\.1:4321 \(sem resposta em 30 ms\)/);
  const failed = await scripted([json(500, { status: 'error', message: 'Falha na emissão: disco cheio' })],
    { retry: { attempts: 1 } }).client.emit({}).catch((e) => e);
  assert.equal(failed.status, 500);
  const notJson = await scripted([page(415)]).client.emit({}).catch((e) => e);
  assert.equal(notJson.message,
    'O agente Korvana respondeu 415 a /api/fiscal/emit: o corpo precisa ser enviado com Content-Type: application/json');
  assert.deepEqual(failed.body, { status: 'error', message: 'Falha na emissão: disco cheio' });
});

test('Retry-After is waited for, and the delays double up to their limit', async () => {
  const { client, tries } = scripted([json(503, {}, { 'Retry-After': '1' }), page(500), page(500), page(500),
    json(200, record)], { retry: { baseDelayMs: 20, maxDelayMs: 50 } });
  const delays = [];
  const r = await client.emit({ documentId: 'x' }, { retry: { onRetry: (i) => delays.push(i.delayMs) } });
  assert.deepEqual(r, record);
  assert.deepEqual(delays, [50, 40, 50, 50]); // Retry-After's 1 s capped at maxDelayMs, then 20 x 2^n
  assert.ok(tries[1].at - tries[0].at >= 45);
});

test('the caller can stop the retries', async () => {
  const controller = new AbortController();
  const { client, tries } = scripted([page(500)], { retry: { baseDelayMs: 1000, maxDelayMs: 1000 } });
  const pending = client.emit({ documentId: 'x' }, { signal: controller.signal }).catch((e) => e);
  await new Promise((r) => setTimeout(r, 50));
  controller.abort(new Error('venda cancelada pelo operador'));
  const e = await pending;
  assert.equal(e.message, 'venda cancelada pelo operador');
  assert.equal(tries.length, 1);
});

test('the hand-written types declare exactly what the module exports', async () => {
  const { readFile } = await import('node:fs/promises');
  const dts = await readFile(new URL('../korvana.d.ts', import.meta.url), 'utf8');
  const declared = [...dts.matchAll(/^export declare (?:class|function|const) (\w+)/gm)].map((m) => m[1]);
  const exported = Object.keys(await import('../korvana.js'));
  assert.deepEqual(declared.sort(), exported.sort());
});
