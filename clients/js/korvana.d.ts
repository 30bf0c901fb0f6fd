// Types of korvana.js, the Korvana agent's client (written by hand beside it).

export declare const DEFAULT_AGENT_URL: 'http://127.0.0.1:4321';

export interface RetryInfo {
  path: string;
  attempt: number;
  delayMs: number;
  reason: string;
}

export interface RetryOptions {
  /** tries in all, the first one included (default 5) */
  attempts?: number;
  /** delay before the second try, doubled each time (default 500) */
  baseDelayMs?: number;
  /** longest delay between two tries (default 8000) */
  maxDelayMs?: number;
  onRetry?: (info: RetryInfo) => void;
}

export interface InitBody {
  companies: Array<Record<string, unknown> & { companyId: string }>;
  developer?: Record<string, unknown>;
}

export interface ClientOptions {
  baseUrl?: string;
  fetch?: typeof fetch;
  /** time-out of each try, in ms (default 60000) */
  timeoutMs?: number;
  retry?: RetryOptions;
  headers?: Record<string, string>;
  /** the init body, asked for when the agent no longer knows a company (it restarted) */
  reinit?: () => InitBody | Promise<InitBody>;
}

export interface CallOptions {
  retry?: RetryOptions | boolean;
  signal?: AbortSignal;
}

export interface SefazAnswer {
  cStat?: number;
  message?: string | null;
}

export interface FiscalResult {
  status: 'authorized' | 'rejected' | 'contingency' | 'error';
  accessKey?: string;
  protocol?: string;
  xmlBase64?: string;
  totals?: { totalProducts?: number; totalDocument?: number };
  sefaz?: SefazAnswer;
  message?: string;
  contingencyReason?: string;
  warnings?: string[];
  /** false when the station refused the document before sending it */
  sentToSefaz?: boolean;
  otherAccessKey?: string;
  otherProtocol?: string;
  [key: string]: unknown;
}

export interface EventResult {
  status: 'authorized' | 'canceled' | 'inutilized' | 'rejected' | 'error' | string;
  protocol?: string;
  xmlBase64?: string;
  cancelProtocol?: string;
  cancelXmlBase64?: string;
  sefaz?: SefazAnswer;
  message?: string;
  [key: string]: unknown;
}

export interface EmissionRequest {
  companyId: string;
  documentId?: string;
  model: '55' | '65' | string;
  series: number;
  number: number;
  environment?: 1 | 2;
  items: Array<Record<string, unknown>>;
  payments: Array<Record<string, unknown>>;
  [key: string]: unknown;
}

export interface TransmitRequest {
  companyId: string;
  xmlBase64: string;
  environment?: 1 | 2;
}

export interface CancelRequest {
  companyId: string;
  accessKey: string;
  protocol: string;
  justification: string;
  environment?: 1 | 2;
}

export interface CorrectionLetterRequest {
  companyId: string;
  accessKey: string;
  correctionText: string;
  sequence?: number;
  environment?: 1 | 2;
}

export interface InutilizationRequest {
  companyId: string;
  year: string | number;
  model: '55' | '65' | string;
  series: string | number;
  initialNumber: number;
  finalNumber: number;
  justification: string;
  environment?: 1 | 2;
}

export interface PrintAnswer {
  status: 'ok' | 'error';
  error?: string;
}

export declare class KorvanaError extends Error {
  constructor(message: string, details?: { status?: number; body?: unknown; cause?: unknown });
  /** HTTP status of the answer, 0 when there was none */
  status: number;
  body: unknown;
}
export declare class OriginNotAuthorizedError extends KorvanaError {
  constructor(origin: string, agentText?: string, details?: { status?: number; body?: unknown; cause?: unknown });
  origin: string;
}
export declare class AgentUnreachableError extends KorvanaError {}
export declare class CompanyNotLoadedError extends KorvanaError {
  constructor(companyId: string, message: string, details?: { status?: number; body?: unknown; cause?: unknown });
  companyId: string;
}
export declare class KorvanaHttpError extends KorvanaError {}

export declare class KorvanaClient {
  constructor(options?: ClientOptions);
  readonly baseUrl: string;
  static newDocumentId(): string;
  init(body: InitBody): Promise<{ status: string; message: string; warnings?: string[] }>;
  emit(sale: EmissionRequest, options?: CallOptions): Promise<FiscalResult>;
  transmit(request: TransmitRequest, options?: CallOptions): Promise<EventResult>;
  pending(): Promise<Record<string, FiscalResult>>;
  ack(documentId: string): Promise<{ status: string }>;
  cancel(request: CancelRequest, options?: CallOptions): Promise<EventResult>;
  correctionLetter(request: CorrectionLetterRequest, options?: CallOptions): Promise<EventResult>;
  inutilize(request: InutilizationRequest, options?: CallOptions): Promise<EventResult>;
  status(): Promise<Record<string, unknown>>;
  identity(): Promise<Record<string, unknown>>;
  printers(): Promise<Record<string, unknown>>;
  print(receipt: { content: string; qr_code_url?: string }): Promise<PrintAnswer>;
  printPdf(pdfBase64: string): Promise<PrintAnswer>;
}

export declare function originRefusalText(origin: string): string;
export declare function decodeBase64Text(base64: string): string;
export declare function documentLinks(result: FiscalResult): {
  accessKey: string;
  protocol: string;
  qrCode: string;
  urlChave: string;
};
export declare function neverLeftStation(result: FiscalResult): boolean;
export declare function isIssued(result: FiscalResult): boolean;
