#include "core/nfe/registros/pedido_emissao.h"

#include <exception>
#include <string_view>

#include "core/config/request_values.h"
#include "core/nfe/registros/money.h"
#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana::registros {
namespace {

Montante MontanteAt(const Json& obj, std::string_view key,
                    Montante::Leitura leitura = Montante::Leitura::kDuasCasas) {
  return Montante::ler(get(obj, key), leitura);
}

Inteiro InteiroAt(const Json& obj, std::string_view key, long long fallback) {
  Inteiro n;
  try {
    n.numero = int_or(obj, key, fallback);
  } catch (const nfe::Error& e) {
    n.erro = e.what();
  }
  return n;
}

// A value handed over unchanged: its text, or nothing when absent or null.
std::optional<std::string> TextUnlessNullAt(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

// The sign of a price or quantity rounded to `casas` places (0 when absent),
// or nothing when it is neither a JSON number nor a decimal text.
std::optional<int> SinalAt(const Json& item, const char* key, int casas) {
  if (!has_key(item, key)) return 0;
  const Json& v = get(item, key);
  if (v.is_number_integer()) return v.get<long long>() > 0 ? 1 : (v.get<long long>() < 0 ? -1 : 0);
  if (v.is_number_unsigned()) return v.get<unsigned long long>() > 0 ? 1 : 0;
  const auto sinal = [casas](const nfe::Decimal& d) {
    return (d.scale() > casas ? d.Round(casas) : d).Sign();
  };
  try {
    if (v.is_number_float()) return sinal(nfe::Decimal::FromDouble(v.get<double>()));
    if (!v.is_string()) return std::nullopt;
    return sinal(nfe::Decimal::Parse(v.get_ref<const std::string&>()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ItemPedido LerItem(const Json& item) {
  using L = Montante::Leitura;
  ItemPedido it;
  it.quantidade = MontanteAt(item, "quantity", L::kQuatroCasas);
  it.preco_unitario = MontanteAt(item, "unitPrice", L::kDezCasas);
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
  it.descricao_dada = TextUnlessNullAt(item, "description");
  it.unidade_dada = TextUnlessNullAt(item, "unit");
  it.gtin_dado = TextUnlessNullAt(item, "gtin");
  it.ncm_dado = TextUnlessNullAt(item, "ncm");
  it.cst_icms_dado = TextUnlessNullAt(item, "cstIcms");
  it.sinal_preco = SinalAt(item, "unitPrice", 10);
  it.sinal_quantidade = SinalAt(item, "quantity", 4);

  static const char* const kIbsCbs[] = {"ibsValue", "cbsValue",    "ibsUfRate", "ibsMunRate",
                                        "cbsRate",  "ibsMunValue", "ibsCbsBase"};
  for (const char* k : kIbsCbs) it.tem_ibs_cbs = it.tem_ibs_cbs || !is_unset(get(item, k));
  it.base_ibs_cbs = MontanteAt(item, "ibsCbsBase");
  it.valor_ibs = MontanteAt(item, "ibsValue");
  it.valor_ibs_mun = MontanteAt(item, "ibsMunValue");
  it.aliquota_ibs_uf = MontanteAt(item, "ibsUfRate");
  it.aliquota_ibs_mun = MontanteAt(item, "ibsMunRate");
  it.valor_cbs = MontanteAt(item, "cbsValue");
  it.aliquota_cbs = MontanteAt(item, "cbsRate");

  it.base_icms = MontanteAt(item, "icmsBase");
  it.aliquota_icms = MontanteAt(item, "icmsRate");
  it.valor_icms = MontanteAt(item, "icmsValue");
  it.reducao_icms = MontanteAt(item, "icmsReduction");
  it.mva_st = MontanteAt(item, "icmsStMva");
  it.reducao_st = MontanteAt(item, "icmsStReduction");
  it.base_st = MontanteAt(item, "icmsStBase");
  it.aliquota_st = MontanteAt(item, "icmsStRate");
  it.valor_st = MontanteAt(item, "icmsStValue");
  it.aliquota_credito_sn = MontanteAt(item, "icmsCreditRate");
  it.valor_credito_sn = MontanteAt(item, "icmsCreditValue");
  it.base_st_retido = MontanteAt(item, "icmsStRetBase");
  it.aliquota_st_retido = MontanteAt(item, "icmsStRetRate");
  it.valor_icms_substituto = MontanteAt(item, "icmsSubstitutoValue");
  it.valor_st_retido = MontanteAt(item, "icmsStRetValue");

  it.base_pis = MontanteAt(item, "pisBase");
  it.aliquota_pis = MontanteAt(item, "pisRate");
  it.valor_pis = MontanteAt(item, "pisValue");
  it.base_cofins = MontanteAt(item, "cofinsBase");
  it.aliquota_cofins = MontanteAt(item, "cofinsRate");
  it.valor_cofins = MontanteAt(item, "cofinsValue");
  return it;
}

PagamentoPedido LerPagamento(const Json& pay) {
  PagamentoPedido p;
  p.forma = text_or(pay, "method", "01");
  p.valor = MontanteAt(pay, "value");
  p.integracao = text_or(pay, "integration", "2");
  p.bandeira = text_or(pay, "brand", "99");
  p.cnpj = text_if_set(pay, "cnpj");
  p.autorizacao = text_or(pay, "auth", "");
  return p;
}

TransportePedido LerTransporte(const Json& freight) {
  TransportePedido t;
  t.modalidade = InteiroAt(freight, "modFrete", 9);
  const Json& carrier = get(freight, "carrier");
  if (!is_unset(carrier)) {
    TransportadoraPedido c;
    c.nome = TextUnlessNullAt(carrier, "name");
    c.ie = TextUnlessNullAt(carrier, "ie");
    c.cnpj = text_or(carrier, "document", "");
    const Json& address = get(carrier, "address");
    c.logradouro = TextUnlessNullAt(address, "street");
    c.uf = TextUnlessNullAt(address, "state");
    c.municipio = TextUnlessNullAt(address, "city");
    t.transportadora = std::move(c);
  }
  const Json& volumes = get(freight, "volumes");
  if (!volumes.is_array()) return t;
  for (const Json& v : volumes) {
    VolumePedido vol;
    if (has_key(v, "quantity")) vol.quantidade = TextUnlessNullAt(v, "quantity");
    vol.especie = TextUnlessNullAt(v, "species");
    vol.peso_liquido = MontanteAt(v, "netWeight", Montante::Leitura::kExata);
    vol.peso_bruto = MontanteAt(v, "grossWeight", Montante::Leitura::kExata);
    t.volumes.push_back(std::move(vol));
  }
  return t;
}

ClientePedido LerCliente(const Json& payload) {
  ClientePedido c;
  const Json& customer = get(payload, "customer");
  if (is_unset(customer)) return c;  // the final consumer, unidentified
  c.consumidor_final = !is_unset(get(customer, "isFinalConsumer"));
  c.nome = text_or(customer, "name", "CONSUMIDOR");
  c.nome_dado = TextUnlessNullAt(customer, "name");
  c.documento = text_if_set(customer, "document");
  const Json& address = object_or_empty(customer, "address");
  c.endereco.logradouro = text_if_set(address, "street");
  c.endereco.numero = text_if_set(address, "number");
  c.endereco.bairro = text_if_set(address, "district");
  c.endereco.municipio = text_if_set(address, "city");
  c.endereco.uf = text_if_set(address, "state");
  c.endereco.cep = text_if_set(address, "zipcode");
  c.endereco.uf_texto = as_text(get(address, "state"));
  c.ind_ie_dest = InteiroAt(customer, "indIEDest", 9);
  c.ie = text_or(customer, "ie", "");
  return c;
}

}  // namespace

Montante Montante::ler(const Json& value, Leitura leitura) {
  Montante m;
  if (value.is_null()) return m;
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

std::optional<nfe::Decimal> Montante::se_presente() const {
  if (nulo_) return std::nullopt;
  return valor();
}

long long Inteiro::exigir() const {
  if (erro) throw nfe::Error(*erro);
  return numero;
}

EmissionRequest ler_pedido_emissao(const Json& body) {
  EmissionRequest r;
  r.modelo = text_or(body, "model", "65");
  r.ambiente = ler_ambiente_do_pedido(body);
  r.saida = !has_key(body, "tipoSaida") || !is_unset(get(body, "tipoSaida"));
  r.id_documento = text_if_set(body, "documentId");
  r.natureza_operacao = text_or(body, "naturezaOperacao", "VENDA");
  r.natureza_operacao_dada = TextUnlessNullAt(body, "naturezaOperacao");
  r.serie = text_or(body, "series", "1");
  r.numero = text_or(body, "number", "1");
  r.tem_cliente = !is_unset(get(body, "customer"));
  r.cliente = LerCliente(body);
  const Json& items = get(body, "items");
  if (items.is_array()) {
    r.itens.reserve(items.size());
    for (const Json& item : items) r.itens.push_back(LerItem(item));
  }
  const Json& payments = get(body, "payments");
  if (!is_unset(payments) && payments.is_array()) {
    for (const Json& pay : payments) r.pagamentos.push_back(LerPagamento(pay));
  }
  r.transporte = LerTransporte(object_or_empty(body, "freight"));
  return r;
}

}  // namespace korvana::registros
