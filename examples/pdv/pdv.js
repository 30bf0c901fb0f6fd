// A cashier's minimal sale screen over the Korvana client: items, payment,
// emission, the result with its QR-code link, the pending results with their
// acknowledgement, and the contingency documents still to be transmitted.
//
// What a real front end must keep, this page keeps in localStorage: the sale
// being sent (so a reload sends it again with the same documentId, and the
// agent answers the result it already has), the next document number, and
// the contingency documents until SEFAZ authorizes them.
import { KorvanaClient, KorvanaError, documentLinks } from '../../clients/js/korvana.js';

const params = new URLSearchParams(location.search);
const companyId = params.get('companyId') || 'loja-sandbox';
const client = new KorvanaClient({
  baseUrl: params.get('agent') || undefined,
  retry: { onRetry: (i) => busy(`sem resposta do agente, tentando de novo (${i.attempt})...`) },
});

const PRODUCTS = [
  { description: 'Café torrado 500g', ncm: '09012100', unitPrice: 17.9 },
  { description: 'Pão de queijo 100g', ncm: '19059090', unitPrice: 3.25 },
  { description: 'Refrigerante lata 350ml', ncm: '22021000', unitPrice: 4.5 },
  { description: 'Água mineral 500ml', ncm: '22011000', unitPrice: 2.0 },
];
const store = {
  get: (k, d) => JSON.parse(localStorage.getItem(`korvana-pdv:${k}`) ?? 'null') ?? d,
  set: (k, v) => localStorage.setItem(`korvana-pdv:${k}`, JSON.stringify(v)),
  drop: (k) => localStorage.removeItem(`korvana-pdv:${k}`),
};
const $ = (id) => document.getElementById(id);
const money = (v) => Number(v).toFixed(2).replace('.', ',');
let items = [];

function busy(text) {
  $('busy').textContent = text || '';
}

function showError(e) {
  const box = $('error');
  box.textContent = e ? (e instanceof KorvanaError ? e.message : `Erro: ${e.message || e}`) : '';
  box.dataset.kind = e?.name || '';
  box.classList.toggle('shown', !!e);
}

function renderItems() {
  const body = $('items');
  body.replaceChildren();
  items.forEach((item, i) => {
    const tr = document.createElement('tr');
    const qty = Object.assign(document.createElement('input'), { type: 'number', min: '1', step: '1', value: item.quantity });
    qty.addEventListener('change', () => { item.quantity = Math.max(1, Number(qty.value) || 1); renderItems(); });
    const remove = Object.assign(document.createElement('button'), { textContent: 'x', title: 'Remover' });
    remove.addEventListener('click', () => { items.splice(i, 1); renderItems(); });
    const cells = [item.description, qty, money(item.unitPrice), money(item.quantity * item.unitPrice), remove];
    for (const c of cells) {
      const td = document.createElement('td');
      td.append(c);
      tr.append(td);
    }
    body.append(tr);
  });
  $('sale-total').textContent = money(total());
}

const total = () => Math.round(items.reduce((s, i) => s + i.quantity * i.unitPrice * 100, 0)) / 100;

function nextNumber() {
  const n = store.get('next-number', (Math.floor(Date.now() / 1000) % 90000000) + 1);
  store.set('next-number', n + 1);
  return n;
}

function newSale() {
  const paid = Number($('payment-value').value) || total();
  return {
    companyId,
    documentId: KorvanaClient.newDocumentId(),
    model: '65', series: 1, number: nextNumber(), environment: 2, naturezaOperacao: 'VENDA',
    items: items.map((i) => ({
      gtin: 'SEM GTIN', description: i.description, ncm: i.ncm, cfop: '5102', quantity: i.quantity,
      unit: 'UN', unitPrice: i.unitPrice, cstIcms: '102', cstPis: '49', cstCofins: '49',
    })),
    payments: [{ method: $('payment-method').value, value: paid }],
  };
}

function showResult(r) {
  const status = $('result-status');
  const labels = { authorized: 'Autorizada', contingency: 'Emitida em contingência', rejected: 'Rejeitada', error: 'Não emitida' };
  status.textContent = labels[r.status] || r.status;
  status.className = `status-${r.status}`;
  status.dataset.status = r.status;
  const links = documentLinks(r);
  $('result-key').textContent = links.accessKey || '';
  $('result-protocol').textContent = links.protocol || '';
  $('result-total').textContent = r.totals?.totalDocument != null ? `R$ ${money(r.totals.totalDocument)}` : '';
  $('result-sefaz').textContent = r.sefaz?.cStat ? `${r.sefaz.cStat} - ${r.sefaz.message ?? ''}` : '';
  const notes = [r.message, r.contingencyReason && `Motivo da contingência: ${r.contingencyReason}`,
    ...(r.warnings || [])].filter(Boolean);
  if (r.sentToSefaz === false) notes.push('Recusada na estação: nada foi enviado à SEFAZ.');
  if (r.otherAccessKey) notes.push(`A SEFAZ tem outra nota: chave ${r.otherAccessKey}, protocolo ${r.otherProtocol ?? ''}.`);
  $('result-notes').textContent = notes.join('\n');
  const qr = $('qr-link');
  qr.textContent = links.qrCode ? 'abrir QR code' : '';
  if (links.qrCode) qr.href = links.qrCode; else qr.removeAttribute('href');
  qr.dataset.url = links.qrCode;
  $('url-chave').textContent = links.urlChave;
}

async function send(sale) {
  store.set('in-flight', sale);
  showError(null);
  busy('emitindo...');
  $('emit').disabled = true;
  try {
    const r = await client.emit(sale);
    store.drop('in-flight');
    showResult(r);
    if (r.status === 'contingency') {
      store.set('contingency', [...store.get('contingency', []),
        { companyId: sale.companyId, documentId: sale.documentId, accessKey: r.accessKey, xmlBase64: r.xmlBase64 }]);
    }
    if (r.status === 'authorized' || r.status === 'contingency') {
      items = [];
      renderItems();
    }
  } catch (e) {
    // The sale stays in localStorage: sent again (same documentId) by the
    // button or at the next load, never replaced by a new one.
    showError(e);
  } finally {
    busy('');
    $('emit').disabled = false;
    $('emit').textContent = store.get('in-flight', null) ? 'Reenviar a mesma venda' : 'Emitir NFC-e';
    renderContingency();
    refreshPending();
  }
}

function renderContingency() {
  const docs = store.get('contingency', []);
  $('contingency-banner').classList.toggle('shown', docs.length > 0);
  $('contingency-text').textContent =
    `${docs.length} documento(s) emitido(s) em contingência aguardam transmissão à SEFAZ.`;
}

async function transmitAll() {
  showError(null);
  busy('transmitindo...');
  const left = [];
  for (const doc of store.get('contingency', [])) {
    try {
      const r = await client.transmit({ companyId: doc.companyId, xmlBase64: doc.xmlBase64, environment: 2 });
      showResult({ ...r, accessKey: doc.accessKey });
      if (r.status !== 'authorized') left.push(doc);
    } catch (e) {
      showError(e);
      left.push(doc);
    }
  }
  store.set('contingency', left);
  busy('');
  renderContingency();
}

async function refreshPending() {
  try {
    const pending = await client.pending();
    const body = $('pending');
    body.replaceChildren();
    for (const [id, r] of Object.entries(pending)) {
      const tr = document.createElement('tr');
      tr.dataset.documentId = id;
      const ack = Object.assign(document.createElement('button'), { textContent: 'Confirmar' });
      ack.dataset.ack = id;
      ack.addEventListener('click', async () => {
        try {
          await client.ack(id);
        } catch (e) {
          showError(e);
        }
        refreshPending();
      });
      for (const c of [id, r.status, ack]) {
        const td = document.createElement('td');
        td.append(c);
        tr.append(td);
      }
      body.append(tr);
    }
    $('agent-state').textContent = 'agente: conectado';
  } catch (e) {
    $('agent-state').textContent = 'agente: sem acesso';
    showError(e);
  }
}

function start() {
  $('company').textContent = companyId;
  for (const [i, p] of PRODUCTS.entries()) {
    $('product').append(Object.assign(document.createElement('option'), { value: i, textContent: `${p.description} - R$ ${money(p.unitPrice)}` }));
  }
  $('add-item').addEventListener('click', () => {
    items.push({ ...PRODUCTS[Number($('product').value)], quantity: 1 });
    renderItems();
  });
  $('emit').addEventListener('click', () => {
    const inFlight = store.get('in-flight', null);
    if (inFlight) return send(inFlight);
    if (!items.length) return showError(new Error('Adicione ao menos um item.'));
    send(newSale());
  });
  $('transmit').addEventListener('click', transmitAll);
  $('refresh-pending').addEventListener('click', refreshPending);
  renderItems();
  renderContingency();
  const inFlight = store.get('in-flight', null);
  if (inFlight) send(inFlight); // the answer never came: same sale, same documentId
  else refreshPending();
  document.body.dataset.ready = 'true';
}

start();
