// The client against the real agent and the fake SEFAZ, both started by
// scripts/sandbox.sh: what a front end does in a day (init, sales, a lost
// answer, an outage, the pending list, a cancellation) and what it meets
// when something is wrong (an unauthorized origin, an unknown company, no
// agent at all).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  AgentUnreachableError,
  CompanyNotLoadedError,
  KorvanaClient,
  OriginNotAuthorizedError,
  decodeBase64Text,
  documentLinks,
} from '../korvana.js';
import { startSandbox } from './sandbox.js';

let sandbox;
let client;
let nextNumber = (Date.now() % 90000000) + 1000;

function sale(companyId = sandbox.facts.companyId) {
  return {
    companyId,
    documentId: KorvanaClient.newDocumentId(),
    model: '65', series: 1, number: nextNumber++, environment: 2, naturezaOperacao: 'VENDA',
    items: [
      { gtin: 'SEM GTIN', description: 'Café torrado 500g', ncm: '09012100', cfop: '5102',
        quantity: 2, unit: 'UN', unitPrice: 17.9, cstIcms: '102', cstPis: '49', cstCofins: '49' },
    ],
    payments: [{ method: '01', value: 40 }],
  };
}

// A fetch that passes every request to the real one but, for the first
// `times` emissions, does `what` instead of (or after) sending it.
function flakyFetch(what, times = 1) {
  const seen = [];
  let left = times;
  const f = async (url, init) => {
    if (!String(url).endsWith('/api/fiscal/emit')) return fetch(url, init);
    seen.push(init.body);
    if (left-- <= 0) return fetch(url, init);
    if (what === 'refused') throw new TypeError('fetch failed', { cause: { code: 'ECONNREFUSED' } });
    if (what === '503') return new Response('', { status: 503, headers: { 'Retry-After': '0' } });
    const delivered = await fetch(url, init); // the agent got it; the answer is lost
    await delivered.text();
    if (what === 'lost') throw new TypeError('fetch failed', { cause: { code: 'ECONNRESET' } });
    return new Response('<h1>Bad Gateway</h1>', { status: 502, headers: { 'Content-Type': 'text/html' } });
  };
  return { fetch: f, seen };
}

before(async () => {
  sandbox = await startSandbox();
  client = new KorvanaClient({ baseUrl: sandbox.facts.agent, retry: { baseDelayMs: 50 } });
});

after(async () => {
  await sandbox?.stop();
});

describe('a day at the till', () => {
  let authorized;

  test('init registers the company again', async () => {
    const r = await client.init(sandbox.init);
    assert.equal(r.status, 'ok');
    assert.match(r.message, /^Estação pronta\. \d+ empresas carregadas\.$/);
  });

  test('an NFC-e is authorized, with its key, protocol, totals and QR code', async () => {
    const s = sale();
    authorized = { sale: s, result: await client.emit(s) };
    const r = authorized.result;
    assert.equal(r.status, 'authorized', JSON.stringify(r));
    assert.match(r.accessKey, /^\d{44}$/);
    assert.ok(r.protocol);
    assert.deepEqual(r.totals, { totalProducts: 35.8, totalDocument: 35.8 });
    assert.equal(r.sefaz.cStat, 100);
    assert.match(decodeBase64Text(r.xmlBase64), /^<nfeProc /);
    const links = documentLinks(r);
    assert.equal(links.accessKey, r.accessKey);
    assert.ok(links.qrCode.includes(`p=${r.accessKey}|`), links.qrCode);
    assert.ok(links.urlChave.startsWith('http'), links.urlChave);
  });

  test('sending the same documentId again answers the same document', async () => {
    const again = await client.emit(authorized.sale);
    assert.equal(again.accessKey, authorized.result.accessKey);
    assert.equal(again.protocol, authorized.result.protocol);
  });

  for (const what of ['lost', 'refused', '503', '502']) {
    test(`a try that fails (${what}) is repeated with the same body and gives one document`, async () => {
      const flaky = flakyFetch(what);
      const retries = [];
      const c = new KorvanaClient({
        baseUrl: sandbox.facts.agent, fetch: flaky.fetch,
        retry: { baseDelayMs: 20, onRetry: (i) => retries.push(i) },
      });
      const s = sale();
      const r = await c.emit(s);
      assert.equal(r.status, 'authorized', JSON.stringify(r));
      assert.equal(flaky.seen.length, 2);
      assert.equal(flaky.seen[0], flaky.seen[1]);
      assert.equal(JSON.parse(flaky.seen[0]).documentId, s.documentId);
      assert.equal(retries.length, 1);
      // The agent has that sale once: asked again, it answers the same key.
      assert.equal((await client.emit(s)).accessKey, r.accessKey);
    });
  }

  test('the pending results list every sale until it is acknowledged', async () => {
    const id = authorized.sale.documentId;
    const pending = await client.pending();
    assert.equal(pending[id].accessKey, authorized.result.accessKey);
    assert.deepEqual(await client.ack(id), { status: 'ok' });
    assert.equal(id in (await client.pending()), false);
    assert.deepEqual(await client.ack(id), { status: 'ok' }); // twice is harmless
  });

  test('a correction letter and an inutilization are registered', async () => {
    const { sale: s, result } = authorized;
    const cce = await client.correctionLetter({
      companyId: s.companyId, accessKey: result.accessKey, sequence: 1,
      correctionText: 'Descrição do produto: café torrado e moído 500g',
    });
    assert.equal(cce.status, 'authorized', JSON.stringify(cce));
    assert.ok(cce.protocol);
    assert.match(decodeBase64Text(cce.xmlBase64), /110110/);
    const number = nextNumber++;
    const inut = await client.inutilize({
      companyId: s.companyId, year: String(new Date().getFullYear() % 100), model: '65', series: 1,
      initialNumber: number, finalNumber: number, justification: 'Numeração pulada por falha do PDV',
    });
    assert.equal(inut.status, 'inutilized', JSON.stringify(inut));
    assert.ok(inut.protocol);
  });

  test('an authorized sale is cancelled; a bad request is a result, not an exception', async () => {
    const { sale: s, result } = authorized;
    const refused = await client.cancel({
      companyId: s.companyId, accessKey: result.accessKey, protocol: result.protocol, justification: 'curta',
    });
    assert.notEqual(refused.status, 'canceled');
    assert.match(JSON.stringify(refused), /15 caracteres/);
    const r = await client.cancel({
      companyId: s.companyId, accessKey: result.accessKey, protocol: result.protocol,
      justification: 'Cliente desistiu da compra no caixa',
    });
    assert.equal(r.status, 'canceled', JSON.stringify(r));
    assert.ok(r.cancelProtocol);
    assert.match(decodeBase64Text(r.cancelXmlBase64), /110111/);
  });
});

describe('what goes wrong, explained', () => {
  test('a page of an unauthorized origin is told how a technician authorizes it', async () => {
    const origin = 'http://pdv.nao-autorizado.example:3000';
    const c = new KorvanaClient({ baseUrl: sandbox.facts.agent, headers: { Origin: origin } });
    for (const call of [() => c.init({ companies: [] }), () => c.emit(sale()), () => c.pending()]) {
      const e = await call().then(() => null, (err) => err);
      assert.ok(e instanceof OriginNotAuthorizedError, String(e));
      assert.equal(e.status, 403);
      assert.equal(e.origin, origin);
      assert.match(e.message, /não está autorizada a usar o agente Korvana desta estação/);
      assert.ok(e.message.includes(`Korvana --allow-origin ${origin}`), e.message);
      assert.ok(e.message.includes('http://localhost:4321/'), e.message);
    }
  });

  test('an unknown company is its own error; with reinit the client registers it and goes on', async () => {
    const s = sale('loja-reinit');
    const e = await client.emit(s).then(() => null, (err) => err);
    assert.ok(e instanceof CompanyNotLoadedError, String(e));
    assert.equal(e.companyId, 'loja-reinit');
    assert.match(e.message, /Empresa não carregada na memória\./);

    let asked = 0;
    const withInit = new KorvanaClient({
      baseUrl: sandbox.facts.agent,
      reinit: () => {
        asked++;
        const body = structuredClone(sandbox.init);
        body.companies[0].companyId = 'loja-reinit';
        return body;
      },
    });
    const r = await withInit.emit(s);
    assert.equal(r.status, 'authorized', JSON.stringify(r));
    assert.equal(asked, 1);
  });

  test('a print the agent cannot do is its answer, not an exception', async () => {
    assert.deepEqual(await client.print({ content: 'Cupom de teste' }),
      { status: 'error', error: 'Impressora não configurada' });
  });

  test('no agent: retried, then an error that says the agent does not answer', async () => {
    const retries = [];
    const c = new KorvanaClient({
      baseUrl: 'http://127.0.0.1:9', retry: { attempts: 3, baseDelayMs: 10, onRetry: (i) => retries.push(i) },
    });
    const e = await c.emit(sale()).then(() => null, (err) => err);
    assert.ok(e instanceof AgentUnreachableError, String(e));
    assert.match(e.message, /O agente Korvana não respondeu em http:\/\/127\.0\.0\.1:9/);
    assert.deepEqual(retries.map((r) => [r.attempt, r.delayMs]), [[1, 10], [2, 20]]);
  });

  test('a failure inside the agent is repeated, then reported with the agent\'s text', async () => {
    let tries = 0;
    const c = new KorvanaClient({
      baseUrl: sandbox.facts.agent,
      retry: { attempts: 2, baseDelayMs: 10 },
      fetch: async () => {
        tries++;
        return Response.json({ status: 'error', message: 'Falha na emissão: disco cheio' }, { status: 500 });
      },
    });
    const e = await c.emit(sale()).then(() => null, (err) => err);
    assert.equal(e?.name, 'KorvanaHttpError', String(e));
    assert.equal(e.status, 500);
    assert.match(e.message, /Falha na emissão: disco cheio/);
    assert.equal(tries, 2);
  });
});

// Last: once an outage is seen, NFC-e go straight into contingency until
// the agent's probe finds SEFAZ back.
describe('an outage', () => {
  test('SEFAZ out of reach: the NFC-e is issued in contingency and transmitted later', async () => {
    await sandbox.control('/scenario', { falha: 'http503', falha_em: ['NFeAutorizacao4'] });
    const s = sale();
    let r;
    try {
      r = await client.emit(s);
    } finally {
      await sandbox.control('/scenario', {});
    }
    assert.equal(r.status, 'contingency', JSON.stringify(r));
    assert.match(r.accessKey, /^\d{44}$/);
    assert.equal(r.accessKey.substring(34, 35), '9'); // tpEmis 9: offline contingency
    assert.equal(typeof r.contingencyReason, 'string');
    assert.equal(r.sefaz.cStat, 0);
    const waiting = (await client.status()).contingencies.documents.map((d) => d.accessKey);
    assert.ok(waiting.includes(r.accessKey), JSON.stringify(waiting));
    const t = await client.transmit({ companyId: s.companyId, xmlBase64: r.xmlBase64, environment: 2 });
    assert.equal(t.status, 'authorized', JSON.stringify(t));
    assert.ok(t.protocol);
    assert.match(decodeBase64Text(t.xmlBase64), new RegExp(`<chNFe>${r.accessKey}</chNFe>`));
    const left = (await client.status()).contingencies.documents.map((d) => d.accessKey);
    assert.equal(left.includes(r.accessKey), false);
  });
});
