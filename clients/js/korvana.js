// The Korvana agent's client for web front ends and Node programs: one ES
// module, no dependencies, over the global fetch (browsers, Node 20+).
//
// It speaks the agent's local HTTP API (http://127.0.0.1:4321) and returns
// the agent's JSON records as they are. What it adds:
//  - emissions are retried on network errors, time-outs and 5xx answers with
//    a growing delay, always with the very same body (the same documentId),
//    so the agent's exactly-once store answers the result it already has and
//    a sale is never issued twice nor under a new number;
//  - a 4xx answer that is a fiscal outcome (a JSON record with a `status`,
//    such as a validation refusal) is a result, not an exception;
//  - failures that are not outcomes are Error subclasses that say what
//    happened: the page's origin is not authorized on the station
//    (OriginNotAuthorizedError, with how a technician authorizes it), the
//    agent does not answer (AgentUnreachableError), the company is not
//    registered since the agent started (CompanyNotLoadedError), any other
//    answer (KorvanaHttpError).
// A client holds no state besides its options; one may be shared by any
// number of concurrent calls.

/** The agent's fixed address. */
export const DEFAULT_AGENT_URL = 'http://127.0.0.1:4321';

/**
 * @typedef {Object} RetryOptions
 * @property {number} [attempts] tries in all, the first one included (default 5)
 * @property {number} [baseDelayMs] delay before the second try; doubled each time (default 500)
 * @property {number} [maxDelayMs] longest delay between two tries (default 8000)
 * @property {(info: RetryInfo) => void} [onRetry] called before each new try
 */

/**
 * @typedef {Object} RetryInfo
 * @property {string} path the route
 * @property {number} attempt the try that failed (1 for the first)
 * @property {number} delayMs the wait before the next try
 * @property {string} reason why the try failed
 */

/**
 * @typedef {Object} ClientOptions
 * @property {string} [baseUrl] the agent (default http://127.0.0.1:4321)
 * @property {typeof fetch} [fetch] the fetch to use (default the global one)
 * @property {number} [timeoutMs] time-out of each try (default 60000; an emission may wait 10 s for SEFAZ and more for a duplicate's query)
 * @property {RetryOptions} [retry] retries of the calls that are safe to repeat
 * @property {Record<string, string>} [headers] headers added to every request
 * @property {() => (InitBody | Promise<InitBody>)} [reinit] gives the init body again when the agent answers that a company is not registered (after a restart of the agent); the client then registers it and repeats the call once
 */

/**
 * @typedef {Object} InitBody
 * @property {Object[]} companies each with `companyId`, `document`, `certificateBase64`, `certificatePassword`, `address`, CSC fields...
 * @property {Object} [developer] the technical responsible
 */

/**
 * @typedef {Object} SefazAnswer
 * @property {number} [cStat] SEFAZ's status code (0 for a contingency document, 999 for an unreadable reply)
 * @property {string|null} [message] SEFAZ's reason
 */

/**
 * An emission's result, as the agent stores and answers it.
 * @typedef {Object} FiscalResult
 * @property {'authorized'|'rejected'|'contingency'|'error'} status
 * @property {string} [accessKey] the 44-digit access key ("" for a rejection)
 * @property {string} [protocol]
 * @property {string} [xmlBase64] the document's XML (authorized, or the contingency document)
 * @property {{totalProducts?: number, totalDocument?: number}} [totals]
 * @property {SefazAnswer} [sefaz]
 * @property {string} [message] with status "error": every problem found
 * @property {string} [contingencyReason] with status "contingency": why SEFAZ could not be reached
 * @property {string[]} [warnings] notes about the sale that did not stop it
 * @property {boolean} [sentToSefaz] false when the station refused the document before sending it
 * @property {string} [otherAccessKey] the other document SEFAZ holds (duplicates, 539)
 * @property {string} [otherProtocol]
 */

/**
 * A transmission's or event's result.
 * @typedef {Object} EventResult
 * @property {string} status "authorized", "canceled", "inutilized", "rejected" or "error"
 * @property {string} [protocol]
 * @property {string} [xmlBase64]
 * @property {string} [cancelProtocol] cancellations
 * @property {string} [cancelXmlBase64] cancellations
 * @property {SefazAnswer} [sefaz]
 * @property {string} [message]
 */

/** Any failure of the client that is not a fiscal outcome. */
export class KorvanaError extends Error {
  /**
   * @param {string} message
   * @param {{status?: number, body?: unknown, cause?: unknown}} [details]
   */
  constructor(message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'KorvanaError';
    /** HTTP status of the answer (0 when there was none) */
    this.status = details.status ?? 0;
    /** the answer's body, JSON when it was JSON */
    this.body = details.body;
  }
}

/** The agent refuses requests from this page's web origin. */
export class OriginNotAuthorizedError extends KorvanaError {
  /**
   * @param {string} origin
   * @param {string} [agentText] the agent's own explanation, when the page could read it
   * @param {{status?: number, body?: unknown, cause?: unknown}} [details]
   */
  constructor(origin, agentText, details = {}) {
    super(agentText || originRefusalText(origin), { status: 403, ...details });
    this.name = 'OriginNotAuthorizedError';
    this.origin = origin;
  }
}

/** Nothing answers at the agent's address (not running, or another port). */
export class AgentUnreachableError extends KorvanaError {
  constructor(message, details = {}) {
    super(message, details);
    this.name = 'AgentUnreachableError';
  }
}

/** The company is not registered on the agent (it forgets them when it restarts). */
export class CompanyNotLoadedError extends KorvanaError {
  constructor(companyId, message, details = {}) {
    super(
      `${message} A empresa "${companyId}" não está registrada no agente (ele as esquece ao ` +
        'reiniciar): envie POST /api/fiscal/init de novo.',
      details,
    );
    this.name = 'CompanyNotLoadedError';
    this.companyId = companyId;
  }
}

/** An answer that is neither a result nor one of the cases above (after the retries). */
export class KorvanaHttpError extends KorvanaError {
  constructor(message, details = {}) {
    super(message, details);
    this.name = 'KorvanaHttpError';
  }
}

/**
 * What the agent says to a page of an origin it does not know, with where a
 * technician authorizes it.
 * @param {string} origin
 * @returns {string}
 */
export function originRefusalText(origin) {
  if (!origin || origin === 'null') {
    return (
      'Esta página não tem uma origem http ou https (foi aberta de um arquivo, file://, ou num ' +
      'quadro isolado): o agente Korvana nunca atende uma página assim. Sirva-a por http ou https ' +
      'e autorize esse endereço na página inicial do agente, http://localhost:4321/, nesta estação.'
    );
  }
  return (
    `A origem ${origin} não está autorizada a usar o agente Korvana desta estação. ` +
    'Autorize-a na página inicial do agente, http://localhost:4321/, aberta nesta estação ' +
    `(em "Pedidos de acesso", botão "Autorizar"), ou com o comando "Korvana --allow-origin ${origin}".`
  );
}

// What the HTTP layer's own error pages (not JSON) mean for a caller.
const HTTP_TEXTS = {
  400: 'o corpo não é um JSON bem formado',
  404: 'rota desconhecida (versão do agente diferente da esperada?)',
  405: 'método não aceito pela rota',
  413: 'corpo grande demais para a rota',
  415: 'o corpo precisa ser enviado com Content-Type: application/json',
  421: 'o agente só atende pelos nomes 127.0.0.1 e localhost',
  500: 'falha interna do agente',
  503: 'agente ocupado',
};

const COMPANY_NOT_LOADED = ['Empresa não carregada na memória.', 'Empresa não carregada.'];
const DEFAULT_RETRY = { attempts: 5, baseDelayMs: 500, maxDelayMs: 8000 };

const sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const t = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => (clearTimeout(t), reject(signal.reason)), { once: true });
  });

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export class KorvanaClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    this.baseUrl = (options.baseUrl || DEFAULT_AGENT_URL).replace(/\/+$/, '');
    const f = options.fetch || globalThis.fetch;
    if (typeof f !== 'function') throw new TypeError('KorvanaClient: no fetch available');
    this.fetch = f.bind(globalThis);
    this.timeoutMs = options.timeoutMs ?? 60000;
    this.retry = { ...DEFAULT_RETRY, ...(options.retry || {}) };
    this.headers = { ...(options.headers || {}) };
    this.reinit = options.reinit;
  }

  /** A new transaction id for a sale (keep it with the sale until its result is saved). */
  static newDocumentId() {
    if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
    // Node 18 has no global crypto: the time and 80 random bits.
    const r = () => Math.floor(Math.random() * 0x10000).toString(16).padStart(4, '0');
    return `${Date.now().toString(16)}-${r()}-${r()}-${r()}-${r()}${r()}`;
  }

  /**
   * Registers the companies ("POST /api/fiscal/init"); needed after every
   * start of the agent.
   * @param {InitBody} body
   * @returns {Promise<{status: string, message: string, warnings?: string[]}>}
   */
  init(body) {
    // A refusal of the companies (certificate of another CNPJ, limits) is
    // final; only a busy or unreachable agent is tried again.
    return this.#call('POST', '/api/fiscal/init', body, { retry: true, retryRefusals: false });
  }

  /**
   * Issues an NF-e or NFC-e from a sale. Retried with the same body (same
   * `documentId`) until an answer comes; a validation refusal is a result
   * with status "error", a SEFAZ refusal status "rejected", an NFC-e that
   * could not reach SEFAZ status "contingency" (transmit it later).
   * @param {Object} sale the emission request (`companyId`, `documentId`, `model`, `series`, `number`, `items`, `payments`, ...)
   * @param {{retry?: RetryOptions|false, signal?: AbortSignal}} [options]
   * @returns {Promise<FiscalResult>}
   */
  emit(sale, options = {}) {
    return this.#call('POST', '/api/fiscal/emit', sale, { retry: true, fiscal: true, ...options });
  }

  /**
   * Sends a document issued in contingency to SEFAZ. Not retried by default:
   * a repeated transmission of an authorized document is answered as a
   * duplicate.
   * @param {{companyId: string, xmlBase64: string, environment?: number}} request
   * @param {{retry?: RetryOptions|boolean, signal?: AbortSignal}} [options]
   * @returns {Promise<EventResult>}
   */
  transmit(request, options = {}) {
    return this.#call('POST', '/api/fiscal/transmit', request, { retry: false, fiscal: true, ...options });
  }

  /**
   * The emission results the agent keeps until acknowledged: transaction id to result.
   * @returns {Promise<Record<string, FiscalResult>>}
   */
  pending() {
    return this.#call('GET', '/api/fiscal/pending', undefined, { retry: true });
  }

  /**
   * Tells the agent that the result of `documentId` is saved on the front
   * end's side; it is then no longer listed as pending.
   * @param {string} documentId
   * @returns {Promise<{status: string}>}
   */
  ack(documentId) {
    return this.#call('POST', '/api/fiscal/pending/ack', { documentId }, { retry: true });
  }

  /**
   * Cancels an authorized document. Status "canceled" once SEFAZ registers it.
   * @param {{companyId: string, accessKey: string, protocol: string, justification: string, environment?: number}} request
   * @returns {Promise<EventResult>}
   */
  cancel(request, options = {}) {
    return this.#call('POST', '/api/fiscal/cancel', request, { retry: false, fiscal: true, ...options });
  }

  /**
   * Sends a correction letter (CC-e).
   * @param {{companyId: string, accessKey: string, correctionText: string, sequence?: number, environment?: number}} request
   * @returns {Promise<EventResult>}
   */
  correctionLetter(request, options = {}) {
    return this.#call('POST', '/api/fiscal/cce', request, { retry: false, fiscal: true, ...options });
  }

  /**
   * Withdraws a range of numbers that will never be used. Status "inutilized".
   * @param {{companyId: string, year: string|number, model: string, series: string|number, initialNumber: number, finalNumber: number, justification: string, environment?: number}} request
   * @returns {Promise<EventResult>}
   */
  inutilize(request, options = {}) {
    return this.#call('POST', '/api/fiscal/inutilization', request, { retry: false, fiscal: true, ...options });
  }

  /**
   * What the agent knows of SEFAZ's services, the pending results, the
   * companies' certificates and the contingency documents waiting.
   * @returns {Promise<Object>}
   */
  status() {
    return this.#call('GET', '/api/fiscal/status', undefined, { retry: true });
  }

  /** The station's identity (public key, fingerprint). @returns {Promise<Object>} */
  identity() {
    return this.#call('GET', '/identity', undefined, { retry: true });
  }

  /** The printers the station has. @returns {Promise<Object>} */
  printers() {
    return this.#call('GET', '/api/printers', undefined, { retry: true });
  }

  /**
   * Prints a receipt (text and the NFC-e's QR code) on the chosen printer.
   * Never repeated by the client. Answers {"status": "ok"} or {"status": "error", "error": ...}.
   * @param {{content: string, qr_code_url?: string}} receipt
   * @returns {Promise<{status: string, error?: string}>}
   */
  print(receipt) {
    return this.#call('POST', '/print', receipt, { retry: false, fiscal: true, anyStatus: true });
  }

  /**
   * Prints a PDF (the DANFE, for instance) through the system's spooler.
   * @param {string} pdfBase64
   * @returns {Promise<{status: string, error?: string}>}
   */
  printPdf(pdfBase64) {
    return this.#call('POST', '/print', { type: 'file', content: pdfBase64 },
      { retry: false, fiscal: true, anyStatus: true });
  }

  async #call(method, path, body, options) {
    try {
      return await this.#send(method, path, body, options);
    } catch (e) {
      if (!(e instanceof CompanyNotLoadedError) || !this.reinit || options.reinitDone) throw e;
      await this.init(await this.reinit());
      return this.#send(method, path, body, { ...options, reinitDone: true });
    }
  }

  async #send(method, path, body, options) {
    const retry =
      options.retry === false ? { ...this.retry, attempts: 1 }
      : options.retry === true || options.retry === undefined ? this.retry
      : { ...this.retry, ...options.retry };
    const attempts = Math.max(1, retry.attempts | 0);
    // Serialized once: every try sends the very same bytes.
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { ...this.headers };
    if (text !== undefined) headers['Content-Type'] = 'application/json';
    for (let attempt = 1; ; attempt++) {
      let failure;
      let fatal;
      let response;
      const controller = new AbortController();
      const onAbort = () => controller.abort(options.signal.reason);
      options.signal?.addEventListener('abort', onAbort, { once: true });
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        controller.abort(new Error(`sem resposta em ${this.timeoutMs} ms`));
      }, this.timeoutMs);
      try {
        response = await this.fetch(this.baseUrl + path, {
          method, headers, body: text, signal: controller.signal, credentials: 'omit',
        });
        const parsed = await readBody(response);
        const outcome = this.#judge(path, body, response, parsed, options);
        if (outcome.result !== undefined) return outcome.result;
        if (outcome.retryable) failure = outcome.failure;
        else fatal = outcome.failure;
      } catch (e) {
        if (options.signal?.aborted) throw options.signal.reason ?? e;
        // No answer at all: the agent is down, the connection broke, the
        // try timed out, or (in a browser) the agent refused the origin
        // without the headers that would let the page read why.
        const refused = timedOut ? null : await this.#originRefused();
        if (refused) throw refused;
        failure = new AgentUnreachableError(
          `O agente Korvana não respondeu em ${this.baseUrl} (${timedOut ? 'sem resposta em ' + this.timeoutMs + ' ms' : describe(e)}). ` +
            'Verifique se ele está em execução nesta estação (ícone na bandeja).',
          { cause: e },
        );
      } finally {
        clearTimeout(timer);
        options.signal?.removeEventListener('abort', onAbort);
      }
      if (fatal) throw fatal;
      if (attempt >= attempts) throw failure;
      const after = retryAfterMs(response);
      const delay = Math.min(retry.maxDelayMs, Math.max(after, retry.baseDelayMs * 2 ** (attempt - 1)));
      retry.onRetry?.({ path, attempt, delayMs: delay, reason: failure.message });
      await sleep(delay, options.signal);
    }
  }

  // An answer's meaning: a result, or a failure and whether to try again.
  #judge(path, body, response, parsed, options) {
    const status = response.status;
    if (status >= 200 && status < 300) return { result: parsed };
    const record = isRecord(parsed) ? parsed : undefined;
    const details = { status, body: parsed };
    const agentText = record && (record.message || record.error);
    if (status === 403 && typeof record?.error === 'string' && /origem/i.test(record.error)) {
      const origin = record.error.match(/A origem (\S+)/)?.[1] || pageOrigin() || '';
      return { failure: new OriginNotAuthorizedError(origin, record.error, details), retryable: false };
    }
    if (status === 400 && record?.status === 'error' && COMPANY_NOT_LOADED.includes(record.message)) {
      return {
        failure: new CompanyNotLoadedError(String(body?.companyId ?? ''), record.message, details),
        retryable: false,
      };
    }
    if (typeof record?.status === 'string' &&
        ((status >= 400 && status < 500 && options.fiscal) || options.anyStatus)) {
      return { result: record };
    }
    const what = typeof agentText === 'string' && agentText ? agentText : HTTP_TEXTS[status] || `HTTP ${status}`;
    // A route's own refusal (a JSON record) is repeated only where the route
    // says a repetition may succeed; a busy agent (503) or an answer of
    // something else (a proxy's 502) always is.
    const retryable = status >= 500 && (options.retryRefusals !== false || status === 503 || !record);
    return {
      failure: new KorvanaHttpError(`O agente Korvana respondeu ${status} a ${path}: ${what}`, details),
      retryable,
    };
  }

  // In a browser, a request the agent refused for its origin fails like a
  // network error. A no-cors request still gets an (unreadable) answer from a
  // running agent, which tells the two apart.
  async #originRefused() {
    const origin = pageOrigin();
    if (!origin || origin === new URL(this.baseUrl).origin) return null;
    const probe = (mode) =>
      this.fetch(this.baseUrl + '/api/fiscal/status', {
        mode, credentials: 'omit', signal: AbortSignal.timeout(5000),
      });
    try {
      await probe('cors');
      return null; // the origin is served: the failure was the network's
    } catch {
      // not readable from this origin, or no agent at all
    }
    try {
      const r = await probe('no-cors');
      return r.type === 'opaque' ? new OriginNotAuthorizedError(origin) : null;
    } catch {
      return null;
    }
  }
}

// The page's origin in a browser ("null" for a file:// page); "" elsewhere.
function pageOrigin() {
  const o = globalThis.location?.origin;
  return typeof o === 'string' ? o : '';
}

async function readBody(response) {
  const text = await response.text();
  if (/json/i.test(response.headers.get('content-type') || '')) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

function retryAfterMs(response) {
  const v = response?.headers?.get('retry-after');
  const s = v == null ? NaN : Number(v);
  return Number.isFinite(s) && s >= 0 ? Math.min(s, 60) * 1000 : 0;
}

function describe(e) {
  const cause = e?.cause?.code || e?.cause?.message;
  return [e?.message || String(e), cause].filter(Boolean).join(': ');
}

/**
 * The text of Base64 data (UTF-8), e.g. a result's `xmlBase64`.
 * @param {string} base64
 * @returns {string}
 */
export function decodeBase64Text(base64) {
  const bin = atob(String(base64 || '').replace(/[^A-Za-z0-9+/=]/g, ''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

/**
 * What a DANFE or receipt needs from a result's XML: the NFC-e's QR-code
 * URL and consultation address (empty for an NF-e), the key and protocol.
 * @param {FiscalResult} result
 * @returns {{accessKey: string, protocol: string, qrCode: string, urlChave: string}}
 */
export function documentLinks(result) {
  const xml = result?.xmlBase64 ? decodeBase64Text(result.xmlBase64) : '';
  const element = (name) => {
    const m = xml.match(new RegExp(`<(?:\\w+:)?${name}>(?:<!\\[CDATA\\[)?([\\s\\S]*?)(?:\\]\\]>)?</(?:\\w+:)?${name}>`));
    return m ? m[1].trim().replace(/&amp;/g, '&') : '';
  };
  return {
    accessKey: result?.accessKey || element('chNFe'),
    protocol: result?.protocol || element('nProt'),
    qrCode: element('qrCode'),
    urlChave: element('urlChave'),
  };
}

/**
 * True when the station refused the document before it reached SEFAZ (a
 * local schema refusal): nothing was sent, the sale may be corrected and
 * sent again with the same documentId.
 * @param {FiscalResult} result
 */
export function neverLeftStation(result) {
  return result?.sentToSefaz === false;
}

/**
 * True when the result is a final one for the sale: authorized, issued in
 * contingency (still to be transmitted), or refused.
 * @param {FiscalResult} result
 */
export function isIssued(result) {
  return result?.status === 'authorized' || result?.status === 'contingency';
}
