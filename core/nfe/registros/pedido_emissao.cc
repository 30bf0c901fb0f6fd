/*
 * Reads the JSON body of an emission request into an EmissionRequest. ler_pedido_emissao takes the
 * top-level keys and calls one reader each for the customer, items, payments and transport. A bad
 * amount or whole number does not stop the reading: Montante and Inteiro store the error text, and
 * valor, se_presente or exigir throws it when the value is used. Several keys are read twice, once
 * with a document default and once as given, so that later code can tell a default from a value
 * that was sent.
 */
#include "core/nfe/registros/pedido_emissao.h"

#include <exception>
#include <string_view>

#include "core/config/request_values.h"
#include "core/nfe/registros/money.h"
#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana::registros {
namespace {

Montante montante_at(const Json& obj, std::string_view key,
                    Montante::Leitura leitura = Montante::Leitura::kDuasCasas) {
  return Montante::ler(get(obj, key), leitura);
}

// The error is caught here and kept as text, so one bad number does not prevent the rest of the
// request from being read. exigir throws it later.
Inteiro inteiro_at(const Json& obj, std::string_view key, long long fallback) {
  Inteiro n;
  try {
    n.numero = int_or(obj, key, fallback);
  } catch (const nfe::Error& e) {
    n.erro = e.what();
  }
  return n;
}

// A value handed over unchanged: its text, or nothing when absent or null.
std::optional<std::string> text_unless_null_at(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

// The sign of a price or quantity rounded to `casas` places (0 when absent),
// or nothing when it is neither a JSON number nor a decimal text.
std::optional<int> sinal_at(const Json& item, const char* key, int casas) {
  // An absent key counts as zero, but a key that holds null falls through to the string test below
  // and gives nothing.
  if (!has_key(item, key)) return 0;
  const Json& v = get(item, key);
  if (v.is_number_integer()) return v.get<long long>() > 0 ? 1 : (v.get<long long>() < 0 ? -1 : 0);
  if (v.is_number_unsigned()) return v.get<unsigned long long>() > 0 ? 1 : 0;
  // Rounding comes before the sign, so an amount too small for the layout counts as zero: with 4
  // places, 0.00004 gives 0, while 0.00005 rounds to 0.0001 and gives 1.
  const auto sinal = [casas](const nfe::Decimal& d) {
    return (d.scale() > casas ? d.Round(casas) : d).Sign();
  };
  try {
    if (v.is_number_float()) return sinal(nfe::Decimal::FromDouble(v.get<double>()));
    if (!v.is_string()) return std::nullopt;
    return sinal(nfe::Decimal::Parse(v.get_ref<const std::string&>()));
  } catch (const std::exception&) {
    // A text that is no decimal number ends up here and is reported as nothing, which keeps it
    // distinct from a zero.
    return std::nullopt;
  }
}

// The discount and charges of `obj`, the freight read from `frete`.
Encargos encargos_at(const Json& obj, const Json& frete) {
  // The caller passes the freight because its place differs: an item holds the amount directly in
  // "freight", while the request body holds an object there with the amount in "value".
  Encargos e;
  e.desconto = montante_at(obj, "discount");
  e.frete = Montante::ler(frete);
  e.seguro = montante_at(obj, "insurance");
  e.outras = montante_at(obj, "otherCharges");
  return e;
}

// FCP, relief, deferral and DIFAL of an item.
void ler_grupos_icms(const Json& item, ItemPedido& it) {
  using L = Montante::Leitura;
  // Amounts take the default two places and the rates marked kQuatroCasas keep up to four: 1.2345
  // stays 1.2345 as fcpRate but becomes 1.23 as fcpValue.
  it.base_fcp = montante_at(item, "fcpBase");
  it.aliquota_fcp = montante_at(item, "fcpRate", L::kQuatroCasas);
  it.valor_fcp = montante_at(item, "fcpValue");
  it.base_fcp_st = montante_at(item, "fcpStBase");
  it.aliquota_fcp_st = montante_at(item, "fcpStRate", L::kQuatroCasas);
  it.valor_fcp_st = montante_at(item, "fcpStValue");
  it.base_fcp_st_retido = montante_at(item, "fcpStRetBase");
  it.aliquota_fcp_st_retido = montante_at(item, "fcpStRetRate", L::kQuatroCasas);
  it.valor_fcp_st_retido = montante_at(item, "fcpStRetValue");
  it.valor_desoneracao = montante_at(item, "icmsReliefValue");
  it.motivo_desoneracao = text_if_set(item, "icmsReliefReason");
  const Json& deduz = get(item, "icmsReliefDeducted");
  // Booleans must be tested before is_unset, which counts false as unset: here false is an
  // explicit answer and gives "0". Other unset values leave the field untouched.
  if (deduz.is_boolean()) {
    it.deduz_desoneracao = deduz.get<bool>() ? "1" : "0";
  } else if (!is_unset(deduz)) {
    it.deduz_desoneracao = nfe::Aparar(as_text(deduz));
  }
  it.aliquota_diferimento = montante_at(item, "icmsDeferralRate", L::kQuatroCasas);
  it.valor_icms_operacao = montante_at(item, "icmsOperationValue");
  it.valor_icms_diferido = montante_at(item, "icmsDeferredValue");
  it.base_difal = montante_at(item, "difalBase");
  it.base_fcp_difal = montante_at(item, "difalFcpBase");
  it.aliquota_interna_destino = montante_at(item, "difalDestRate", L::kQuatroCasas);
  // Unlike the other DIFAL rates, this one is read with two places.
  it.aliquota_interestadual = montante_at(item, "difalInterRate");
  it.aliquota_fcp_destino = montante_at(item, "difalFcpRate", L::kQuatroCasas);
  it.valor_difal = montante_at(item, "difalValue");
  it.valor_fcp_difal = montante_at(item, "difalFcpValue");
}

// Reads one item without checking it against the others or against its own totals. Amounts that
// fail to parse stay inside their Montante, so a single bad field still yields a complete
// ItemPedido.
ItemPedido ler_item(const Json& item) {
  using L = Montante::Leitura;
  ItemPedido it;
  it.quantidade = montante_at(item, "quantity", L::kQuatroCasas);
  it.preco_unitario = montante_at(item, "unitPrice", L::kDezCasas);
  // text_unless_unset also replaces an empty value, so gtin "" becomes "SEM GTIN". The text_or
  // lines below use their fallback for a missing key, and a description sent as "" stays empty.
  it.gtin = text_unless_unset(item, "gtin", "SEM GTIN");
  it.descricao = text_or(item, "description", "PRODUTO");
  it.ncm = text_or(item, "ncm", "00000000");
  it.unidade = text_or(item, "unit", "UN");
  it.origem = text_or(item, "origem", "0");
  it.cst_icms = nfe::Aparar(text_unless_unset(item, "cstIcms", ""));
  it.mod_bc_st = text_unless_unset(item, "icmsStModBC", "4");
  it.cest = text_if_set(item, "cest");
  it.cfop = text_if_set(item, "cfop");
  it.c_class_trib = text_if_set(item, "cClassTrib");
  it.cst_pis = text_if_set(item, "cstPis");
  it.cst_cofins = text_if_set(item, "cstCofins");
  // The fields ending in _dada and _dado hold what the request really carried. A missing
  // description gives "PRODUTO" in descricao and nothing in descricao_dada.
  it.descricao_dada = text_unless_null_at(item, "description");
  it.unidade_dada = text_unless_null_at(item, "unit");
  it.gtin_dado = text_unless_null_at(item, "gtin");
  it.ncm_dado = text_unless_null_at(item, "ncm");
  it.cst_icms_dado = text_unless_null_at(item, "cstIcms");
  // The places must match the Leitura used for the same keys above, 10 for the price and 4 for the
  // quantity; otherwise the sign could disagree with the amount.
  it.sinal_preco = sinal_at(item, "unitPrice", 10);
  it.sinal_quantidade = sinal_at(item, "quantity", 4);

  static const char* const kIbsCbs[] = {"ibsValue", "cbsValue",    "ibsUfRate", "ibsMunRate",
                                        "cbsRate",  "ibsMunValue", "ibsCbsBase"};
  // One set key is enough to mark the item as carrying IBS/CBS data. Zero counts as unset, so an
  // item that sends 0 for all of these keys is treated as having none.
  for (const char* k : kIbsCbs) it.tem_ibs_cbs = it.tem_ibs_cbs || !is_unset(get(item, k));
  it.base_ibs_cbs = montante_at(item, "ibsCbsBase");
  it.valor_ibs = montante_at(item, "ibsValue");
  it.valor_ibs_mun = montante_at(item, "ibsMunValue");
  it.aliquota_ibs_uf = montante_at(item, "ibsUfRate");
  it.aliquota_ibs_mun = montante_at(item, "ibsMunRate");
  it.valor_cbs = montante_at(item, "cbsValue");
  it.aliquota_cbs = montante_at(item, "cbsRate");

  // These rates as well as the amounts are read with two places, so a rate of 3.456 becomes 3.46.
  it.base_icms = montante_at(item, "icmsBase");
  it.aliquota_icms = montante_at(item, "icmsRate");
  it.valor_icms = montante_at(item, "icmsValue");
  it.reducao_icms = montante_at(item, "icmsReduction");
  it.mva_st = montante_at(item, "icmsStMva");
  it.reducao_st = montante_at(item, "icmsStReduction");
  it.base_st = montante_at(item, "icmsStBase");
  it.aliquota_st = montante_at(item, "icmsStRate");
  it.valor_st = montante_at(item, "icmsStValue");
  it.aliquota_credito_sn = montante_at(item, "icmsCreditRate");
  it.valor_credito_sn = montante_at(item, "icmsCreditValue");
  it.base_st_retido = montante_at(item, "icmsStRetBase");
  it.aliquota_st_retido = montante_at(item, "icmsStRetRate");
  it.valor_icms_substituto = montante_at(item, "icmsSubstitutoValue");
  it.valor_st_retido = montante_at(item, "icmsStRetValue");

  it.base_pis = montante_at(item, "pisBase");
  it.aliquota_pis = montante_at(item, "pisRate");
  it.valor_pis = montante_at(item, "pisValue");
  it.base_cofins = montante_at(item, "cofinsBase");
  it.aliquota_cofins = montante_at(item, "cofinsRate");
  it.valor_cofins = montante_at(item, "cofinsValue");

  it.codigo_produto = text_if_set(item, "productCode");
  it.encargos = encargos_at(item, get(item, "freight"));
  ler_grupos_icms(item, it);
  return it;
}

// Payment details may come flat on the payment or inside "card". The flat keys are read first and
// then serve as fallbacks for the card's, so the order of the two halves matters.
PagamentoPedido ler_pagamento(const Json& pay) {
  PagamentoPedido p;
  p.forma = text_or(pay, "method", "01");
  p.valor = montante_at(pay, "value");
  p.integracao = text_or(pay, "integration", "2");
  p.bandeira = text_or(pay, "brand", "99");
  p.cnpj = text_if_set(pay, "cnpj");
  p.autorizacao = text_or(pay, "auth", "");
  p.descricao = text_if_set(pay, "description");
  const Json& card = get(pay, "card");
  // An empty card object counts as unset, so it leaves tem_cartao as it was and the flat values in
  // force.
  if (!is_unset(card) && card.is_object()) {
    p.tem_cartao = true;
    // With integration "1" on the payment and no integrationType on the card, the result stays
    // "1"; an integrationType of "2" would replace it.
    p.integracao = text_unless_unset(card, "integrationType", p.integracao);
    // Assigned only when set, so that a card without a CNPJ does not erase the one read from the
    // payment.
    if (auto cnpj = text_if_set(card, "cnpj")) p.cnpj = cnpj;
    p.bandeira = text_unless_unset(card, "brand", p.bandeira);
    p.autorizacao = text_unless_unset(card, "authorization", p.autorizacao);
    p.cnpj_recebedor = text_if_set(card, "receiverCnpj");
    p.terminal = text_if_set(card, "terminalId");
  }
  return p;
}

// Expects the "freight" object, or an empty object when the request has none; in that case the
// mode is 9 and there is neither carrier nor volumes.
TransportePedido ler_transporte(const Json& freight) {
  TransportePedido t;
  t.modalidade = inteiro_at(freight, "modFrete", 9);
  const Json& carrier = get(freight, "carrier");
  // transportadora is filled only for a set carrier, so its presence tells readers that one was
  // sent, even if some of its fields are missing.
  if (!is_unset(carrier)) {
    TransportadoraPedido c;
    c.nome = text_unless_null_at(carrier, "name");
    c.ie = text_unless_null_at(carrier, "ie");
    c.cnpj = text_or(carrier, "document", "");
    const Json& address = get(carrier, "address");
    c.logradouro = text_unless_null_at(address, "street");
    c.uf = text_unless_null_at(address, "state");
    c.municipio = text_unless_null_at(address, "city");
    t.transportadora = std::move(c);
  }
  const Json& volumes = get(freight, "volumes");
  // A "volumes" that is no list is ignored, but the mode and carrier already read are still
  // returned.
  if (!volumes.is_array()) return t;
  for (const Json& v : volumes) {
    VolumePedido vol;
    if (has_key(v, "quantity")) vol.quantidade = text_unless_null_at(v, "quantity");
    vol.especie = text_unless_null_at(v, "species");
    // Weights are taken exactly as written, without rounding: 12.3456 stays 12.3456, where the
    // default reading would give 12.35.
    vol.peso_liquido = montante_at(v, "netWeight", Montante::Leitura::kExata);
    vol.peso_bruto = montante_at(v, "grossWeight", Montante::Leitura::kExata);
    t.volumes.push_back(std::move(vol));
  }
  return t;
}

ClientePedido ler_cliente(const Json& payload) {
  ClientePedido c;
  const Json& customer = get(payload, "customer");
  if (is_unset(customer)) return c;  // the final consumer, unidentified
  // Absent, null and false all give false here.
  c.consumidor_final = !is_unset(get(customer, "isFinalConsumer"));
  c.nome = text_or(customer, "name", "CONSUMIDOR");
  c.nome_dado = text_unless_null_at(customer, "name");
  c.documento = text_if_set(customer, "document");
  const Json& address = object_or_empty(customer, "address");
  c.endereco.logradouro = text_if_set(address, "street");
  c.endereco.numero = text_if_set(address, "number");
  c.endereco.bairro = text_if_set(address, "district");
  c.endereco.municipio = text_if_set(address, "city");
  c.endereco.uf = text_if_set(address, "state");
  c.endereco.cep = text_if_set(address, "zipcode");
  // Kept beside uf because text_if_set drops unset values: a state sent as 0 leaves uf empty,
  // while uf_texto still has its text for later use.
  c.endereco.uf_texto = as_text(get(address, "state"));
  c.ind_ie_dest = inteiro_at(customer, "indIEDest", 9);
  c.ie = text_or(customer, "ie", "");
  return c;
}

}  // namespace

// Parses the value once with the places its field allows and stores either the decimal or the
// error text. Null returns early and stays marked as null, so readers can tell it from a zero that
// was sent.
Montante Montante::ler(const Json& value, Leitura leitura) {
  Montante m;
  if (value.is_null()) return m;
  // Set before parsing, so a value that fails still counts as present and se_presente throws its
  // error instead of passing it off as absent.
  m.nulo_ = false;
  try {
    switch (leitura) {
      case Leitura::kDuasCasas:
        m.valor_ = D(value);
        break;
      case Leitura::kQuatroCasas:
        m.valor_ = D_ate(value, 4);
        break;
      case Leitura::kDezCasas:
        m.valor_ = D_ate(value, 10);
        break;
      case Leitura::kExata:
        // Skips D_ate, so no limit on the places applies.
        m.valor_ = nfe::Decimal::Parse(decimal_text(value));
        break;
    }
  } catch (const nfe::Error& e) {
    m.erro_ = e.what();
  }
  return m;
}

const nfe::Decimal& Montante::valor() const {
  if (erro_) throw nfe::Error(*erro_);
  return valor_;
}

// Goes through valor so that a stored error is thrown here too; nullopt is returned for a null
// value alone.
std::optional<nfe::Decimal> Montante::se_presente() const {
  if (nulo_) return std::nullopt;
  return valor();
}

long long Inteiro::exigir() const {
  if (erro) throw nfe::Error(*erro);
  return numero;
}

// Builds the whole request in one pass, keeping items and payments in the order sent. Returning
// normally does not mean that the numbers are valid: their errors appear when the fields are used.
EmissionRequest ler_pedido_emissao(const Json& body) {
  EmissionRequest r;
  r.modelo = text_or(body, "model", "65");
  r.ambiente = ler_ambiente_do_pedido(body);
  // A missing tipoSaida means an outgoing document. When the key is present, null, false, 0 or an
  // empty text makes saida false.
  r.saida = !has_key(body, "tipoSaida") || !is_unset(get(body, "tipoSaida"));
  r.id_documento = text_if_set(body, "documentId");
  r.natureza_operacao = text_or(body, "naturezaOperacao", "VENDA");
  r.natureza_operacao_dada = text_unless_null_at(body, "naturezaOperacao");
  r.serie = text_or(body, "series", "1");
  r.numero = text_or(body, "number", "1");
  // Uses the same test as ler_cliente, so tem_cliente is false exactly when cliente holds its
  // defaults for an unidentified consumer.
  r.tem_cliente = !is_unset(get(body, "customer"));
  r.cliente = ler_cliente(body);
  const Json& items = get(body, "items");
  if (items.is_array()) {
    r.itens.reserve(items.size());
    for (const Json& item : items) r.itens.push_back(ler_item(item));
  }
  const Json& payments = get(body, "payments");
  if (!is_unset(payments) && payments.is_array()) {
    for (const Json& pay : payments) r.pagamentos.push_back(ler_pagamento(pay));
  }
  r.transporte = ler_transporte(object_or_empty(body, "freight"));
  r.id_empresa = text_or(body, "companyId", "");
  const Json& documento = get(body, "documentId");
  // Any documentId that is not null is used as it is. Otherwise the id is joined from company,
  // series and number, with "" rather than the "1" used above for missing parts: company "7" and
  // number "12" without a series give "7--12".
  r.id_transacao = !documento.is_null() ? as_text(documento)
                                        : r.id_empresa + "-" + text_or(body, "series", "") + "-" +
                                              text_or(body, "number", "");
  // Reads the same "freight" object as ler_transporte, but only its "value", which is the freight
  // charge of the whole document.
  r.encargos = encargos_at(body, get(object_or_empty(body, "freight"), "value"));
  r.presenca = inteiro_at(body, "presence", 1);
  const Json& intermediary = get(body, "intermediary");
  // An empty object or a value of another type leaves intermediario unset; a non-empty object
  // fills it even when both of its fields turn out to be missing.
  if (!is_unset(intermediary) && intermediary.is_object()) {
    r.intermediario = IntermediarioPedido{text_if_set(intermediary, "cnpj"),
                                          text_if_set(intermediary, "identifier")};
  }
  return r;
}

}  // namespace korvana::registros
