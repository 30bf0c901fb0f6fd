// The hand-written types (korvana.d.ts) as a TypeScript front end uses them;
// checked with `tsc --noEmit --strict` (CTest js_client_types_test). The
// lines marked @ts-expect-error must stay errors.
import {
  CompanyNotLoadedError,
  FiscalResult,
  KorvanaClient,
  KorvanaError,
  OriginNotAuthorizedError,
  documentLinks,
  isIssued,
  neverLeftStation,
} from '../korvana.js';

async function sell(): Promise<string> {
  const korvana = new KorvanaClient({
    retry: { attempts: 3, onRetry: (i) => console.log(i.attempt, i.delayMs, i.reason) },
    reinit: async () => ({ companies: [{ companyId: 'loja-1', document: '11111111000191' }] }),
  });
  await korvana.init({ companies: [{ companyId: 'loja-1' }], developer: { cnpj: '33333333000191' } });
  const result: FiscalResult = await korvana.emit({
    companyId: 'loja-1', documentId: KorvanaClient.newDocumentId(), model: '65', series: 1, number: 1,
    items: [], payments: [],
  });
  if (result.status === 'contingency' && result.xmlBase64) {
    const t = await korvana.transmit({ companyId: 'loja-1', xmlBase64: result.xmlBase64, environment: 2 });
    if (t.status === 'authorized') console.log(t.protocol);
  }
  // @ts-expect-error: an emission's status is one of four words
  if (result.status === 'canceled') console.log('never');
  const cancel = await korvana.cancel({ companyId: 'loja-1', accessKey: 'k', protocol: 'p', justification: 'j' });
  console.log(cancel.cancelProtocol, cancel.sefaz?.cStat);
  await korvana.correctionLetter({ companyId: 'loja-1', accessKey: 'k', correctionText: 'c', sequence: 2 });
  await korvana.inutilize({ companyId: 'loja-1', year: 26, model: '65', series: 1, initialNumber: 5,
    finalNumber: 5, justification: 'j' });
  // @ts-expect-error: a cancellation needs the document's protocol
  await korvana.cancel({ companyId: 'loja-1', accessKey: 'k', justification: 'j' });
  const pending = await korvana.pending();
  for (const [id, r] of Object.entries(pending)) if (isIssued(r) || neverLeftStation(r)) await korvana.ack(id);
  const printed = await korvana.print({ content: 'cupom', qr_code_url: documentLinks(result).qrCode });
  return printed.status === 'ok' ? result.accessKey ?? '' : printed.error ?? '';
}

sell().catch((e: unknown) => {
  if (e instanceof OriginNotAuthorizedError) console.log(e.origin, e.status);
  else if (e instanceof CompanyNotLoadedError) console.log(e.companyId);
  else if (e instanceof KorvanaError) console.log(e.status, e.body);
});
