#include "core/nfe/builders/nfe_builder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "core/config/config.h"
#include "core/config/request_values.h"
#include "core/nfe/builders/cnf.h"
#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/builders/money.h"
#include "core/nfe/builders/serializacao_quelta.h"
#include "toolkit/base64.h"
#include "toolkit/data_hora.h"
#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

constexpr const char kNomeHomologacao[] =
    "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
constexpr const char kProdutoHomologacao[] =
    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
constexpr const char kVersaoProcesso[] = "Korvana 1.0";

const char* const kCsosnValidos[] = {"101", "102", "103", "201", "202",
                                     "203", "300", "400", "500", "900"};

bool csosn_valido(const std::string& code) {
  return std::find(std::begin(kCsosnValidos), std::end(kCsosnValidos), code) !=
         std::end(kCsosnValidos);
}

bool csosn_sem_valores(const std::string& code) {
  return code == "102" || code == "103" || code == "300" || code == "400";
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

// The emitter's state: its address's, else the record's `uf`, else "PR".
std::string estado_emitente(const Json& company) {
  return text_unless_unset(object_or_empty(company, "address"), "state",
                           text_unless_unset(company, "uf", "PR"));
}

std::string modelo(const Json& payload) { return text_or(payload, "model", "65"); }

// A value handed over unchanged: its text, or nothing when absent or null.
std::optional<std::string> raw_text(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

std::optional<nfe::Decimal> raw_decimal(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return nfe::Decimal::Parse(DecimalText(v));
}

// D of obj[key], or nothing when the key is absent or null.
std::optional<nfe::Decimal> optional_D(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return D(v);
}

const nfe::Decimal kZero = nfe::Decimal(0).Round(2);

// The base reduction of CST 20 and 70: the item's `icmsReduction`, or the
// percentage by which vBC falls short of the product value.
nfe::Decimal reducao_base(const Json& item, const nfe::Decimal& vBC, const nfe::Decimal& vProd) {
  if (auto given = optional_D(item, "icmsReduction")) return *given;
  if (vProd.Sign() <= 0 || vBC >= vProd) return kZero;
  const double pct = 100.0 * (1.0 - vBC.ToDouble() / vProd.ToDouble());
  return nfe::Decimal::FromDouble(pct).Round(2);
}

// The tax-substitution values of an item (absent ones stay absent).
void substituicao(const Json& item, nfe::Icms& icms) {
  icms.modBCST = text_unless_unset(item, "icmsStModBC", "4");
  icms.pMVAST = optional_D(item, "icmsStMva");
  icms.pRedBCST = optional_D(item, "icmsStReduction");
  icms.vBCST = optional_D(item, "icmsStBase");
  icms.pICMSST = optional_D(item, "icmsStRate");
  icms.vICMSST = optional_D(item, "icmsStValue");
  icms.pCredSN = optional_D(item, "icmsCreditRate");
  icms.vCredICMSSN = optional_D(item, "icmsCreditValue");
  icms.vBCSTRet = optional_D(item, "icmsStRetBase");
  icms.pST = optional_D(item, "icmsStRetRate");
  icms.vICMSSubstituto = optional_D(item, "icmsSubstitutoValue");
  icms.vICMSSTRet = optional_D(item, "icmsStRetValue");
}

// The IBS/CBS amounts of an item, when it carries any.
std::optional<nfe::IbsCbs> ibs_cbs(const Json& item, const nfe::Decimal& vProd) {
  static const char* const kKeys[] = {"ibsValue", "cbsValue", "ibsUfRate", "ibsMunRate",
                                      "cbsRate", "ibsMunValue", "ibsCbsBase"};
  bool any = false;
  for (const char* k : kKeys) any = any || !is_unset(get(item, k));
  if (!any) return std::nullopt;
  nfe::IbsCbs v;
  v.vBC = optional_D(item, "ibsCbsBase").value_or(vProd);
  v.vIBS = D(get(item, "ibsValue"));
  v.vIBSMun = D(get(item, "ibsMunValue"));
  v.vIBSUF = v.vIBS - v.vIBSMun;
  v.pIBSUF = D(get(item, "ibsUfRate"));
  v.pIBSMun = D(get(item, "ibsMunRate"));
  v.vCBS = D(get(item, "cbsValue"));
  v.pCBS = D(get(item, "cbsRate"));
  return v;
}

}  // namespace

std::vector<std::pair<std::string, nfe::Decimal>> Totais::entradas() const {
  return {{"vProd", vProd}, {"vICMS", vICMS}, {"vPIS", vPIS}, {"vCOFINS", vCOFINS},
          {"vIBS", vIBS},   {"vCBS", vCBS},   {"vNF", vNF}};
}

const nfe::TabelaMunicipios& tabela_municipios() {
  static const nfe::TabelaMunicipios tabela =
      nfe::TabelaMunicipios::Carregar(config::resource_path("data/ibge_municipios.tsv").string());
  return tabela;
}

NFeBuilder::NFeBuilder(const Json& company, const Json& payload)
    : company_(company), payload_(payload), namespace_(nfe::kNfeNs) {}

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::_montar_dados_basicos() const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Identificacao ide;
  ide.uf = text_or(address, "state", "PR");
  ide.cMunFG = text_or(address, "ibgeCode", "");
  ide.dhEmi = nfe::Agora(nfe::kFusoBrasilia);
  ide.mod = modelo(payload_);
  ide.tpImp = ide.mod == "65" ? "4" : "1";
  ide.tpNF = (!has_key(payload_, "tipoSaida") || !is_unset(get(payload_, "tipoSaida"))) ? "1" : "0";
  static const Json kConsumidorFinal = {{"isFinalConsumer", true}};
  const Json& customer =
      is_unset(get(payload_, "customer")) ? kConsumidorFinal : get(payload_, "customer");
  ide.tpEmis = text_or(payload_, "formaEmissao", "1");
  ide.cNF = gerar_cnf_por_uuid(get(payload_, "documentId"));
  if (ide.mod == "65") {
    ide.idDest = 1;
  } else {
    const Json& state = get(object_or_empty(customer, "address"), "state");
    ide.idDest = (is_unset(state) || as_text(state) == ide.uf) ? 1 : 2;
  }
  ide.natOp = text_or(payload_, "naturezaOperacao", "VENDA");
  ide.serie = text_or(payload_, "series", "1");
  ide.nNF = text_or(payload_, "number", "1");
  ide.indFinal = is_unset(get(customer, "isFinalConsumer")) ? 0 : 1;
  ide.indPres = 1;
  ide.finNFe = "1";
  return std::make_shared<nfe::NotaFiscal>(std::move(ide));
}

void NFeBuilder::_adicionar_emitente(nfe::NotaFiscal& nota) const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Emitente e;
  std::string uf = estado_emitente(company_);
  e.xNome = nfe::Aparar(text_or(company_, "name", ""));
  e.xFant = nfe::Aparar(text_or(company_, "nome_fantasia", ""));
  if (nfe::ContarCaracteres(e.xFant) < 2) e.xFant = first_chars(e.xNome, 30);
  e.cnpj = as_text(get(company_, "cnpj"));
  e.ie = as_text(get(company_, "ie"));
  e.crt = text_or(company_, "crt", "1");
  e.endereco.xLgr = text_or(address, "street", "Rua Principal");
  e.endereco.nro = text_or(address, "number", "S/N");
  e.endereco.xBairro = text_or(address, "district", "Centro");
  e.endereco.xMun = text_unless_unset(address, "city", "Curitiba");
  e.endereco.uf = uf;
  e.endereco.cep = text_or(address, "zipcode", "80000000");
  nota.set_emitente(std::move(e));
}

void NFeBuilder::_adicionar_destinatario(nfe::NotaFiscal& nota) const {
  const Json& customer = object_or_empty(payload_, "customer");
  std::string name = text_or(customer, "name", "CONSUMIDOR");
  if (ambiente_do_pedido(payload_) == 2) name = kNomeHomologacao;
  const bool nfe55 = modelo(payload_) == "55";

  nota.set_destinatario(nfe::Destinatario{});
  nfe::Destinatario d;
  d.vazio = false;
  d.xNome = name;
  const Json& document = get(customer, "document");
  if (is_unset(document)) {
    if (nfe55) {
      throw std::runtime_error("Destinatário é obrigatório para emissão de NF-e (Modelo 55).");
    }
    d.documento = "00000000000";
    d.cpf = true;
    d.indIEDest = 9;
    nota.set_destinatario(std::move(d));
    return;
  }
  const Json& address = object_or_empty(customer, "address");
  // An NFC-e is an in-person sale, an internal operation: an address in
  // another state cannot stand in it, so the customer is identified without.
  const bool fora_do_estado_nfce =
      !nfe55 && as_text(get(address, "state")) != estado_emitente(company_);
  if (!is_unset(get(address, "city")) && !is_unset(get(address, "state")) &&
      !fora_do_estado_nfce) {
    nfe::Endereco a;
    a.xLgr = text_if_set(address, "street");
    a.nro = text_if_set(address, "number");
    a.xBairro = text_if_set(address, "district");
    a.xMun = text_if_set(address, "city");
    a.uf = text_if_set(address, "state");
    a.cep = text_if_set(address, "zipcode");
    a.cPais = "1058";
    a.xPais = "Brasil";
    d.endereco = std::move(a);
  } else if (nfe55) {
    throw std::runtime_error(
        "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  }  // an NFC-e customer without a full address of the store's state: no enderDest
  d.documento = as_text(document);
  d.cpf = d.documento.size() == 11;
  d.indIEDest = static_cast<int>(int_or(customer, "indIEDest", 9));
  d.ie = text_or(customer, "ie", "");
  nota.set_destinatario(std::move(d));
}

nfe::Decimal NFeBuilder::_adicionar_itens(nfe::NotaFiscal& nota) const {
  const long long env = ambiente_do_pedido(payload_);
  const std::string regime = text_or(company_, "crt", "1");
  const Json& defaults = object_or_empty(company_, "fiscalDefaults");
  const std::string csosn_padrao = text_unless_unset(defaults, "csosn", "103");
  const std::string cst_padrao = text_unless_unset(defaults, "cst", "000");
  const std::string cst_pis_cofins_padrao = text_unless_unset(defaults, "cst_pis_cofins", "07");
  const std::string cfop_padrao = text_unless_unset(defaults, "defaultCfop", "5102");

  nfe::Decimal total_tributos = kZero;
  const Json& items = get(payload_, "items");
  size_t position = 0;
  for (const Json& item : items.is_array() ? items : Json::array()) {
    nfe::Item it;
    const nfe::Decimal quantidade = D_ate(get(item, "quantity"), 4);
    const nfe::Decimal preco = D_ate(get(item, "unitPrice"), 10);

    nfe::Produto& p = it.prod;
    p.cProd = text_unless_unset(item, "gtin", "SEM GTIN");
    p.cEAN = p.cEANTrib = p.cProd;
    p.xProd = nfe::Aparar(text_or(item, "description", "PRODUTO"));
    if (position == 0 && env == 2) p.xProd = kProdutoHomologacao;
    p.ncm = text_or(item, "ncm", "00000000");
    p.cest = text_if_set(item, "cest");
    p.cfop = text_unless_unset(item, "cfop", cfop_padrao);
    p.uCom = p.uTrib = text_or(item, "unit", "UN");
    p.qCom = p.qTrib = quantidade;
    p.vUnCom = p.vUnTrib = preco;
    p.vProd = (quantidade * preco).Round(2);
    p.indTot = 1;
    it.cClassTrib = text_if_set(item, "cClassTrib");
    if (it.cClassTrib) it.ibscbs = ibs_cbs(item, p.vProd);

    it.vTotTrib = D(get(item, "icmsValue")) + D(get(item, "pisValue")) +
                  D(get(item, "cofinsValue")) + D(get(item, "ibsValue")) + D(get(item, "cbsValue"));
    total_tributos += it.vTotTrib;

    const std::string enviado = nfe::Aparar(text_unless_unset(item, "cstIcms", ""));
    it.icms.orig = text_or(item, "origem", "0");
    if (regime == "1") {
      it.icms.simples_nacional = true;
      it.icms.codigo = csosn_valido(enviado) ? enviado : csosn_padrao;
      if (csosn_sem_valores(it.icms.codigo)) {
        it.icms.vBC = it.icms.pICMS = it.icms.vICMS = nfe::Decimal(0).Round(2);
      } else {
        it.icms.vBC = D(get(item, "icmsBase"));
        it.icms.pICMS = D(get(item, "icmsRate"));
        it.icms.vICMS = D(get(item, "icmsValue"));
      }
    } else {
      std::string cst = enviado.empty() ? cst_padrao : enviado;
      if (cst.size() == 3) cst = cst.substr(1);
      it.icms.codigo = nfe::PreencherZeros(cst, 2);
      it.icms.vBC = D(get(item, "icmsBase"));
      it.icms.pICMS = D(get(item, "icmsRate"));
      it.icms.vICMS = D(get(item, "icmsValue"));
      if (it.icms.codigo == "20" || it.icms.codigo == "70") {
        it.icms.pRedBC = reducao_base(item, it.icms.vBC, p.vProd);
      }
    }
    substituicao(item, it.icms);

    it.pis.cst = nfe::PreencherZeros(text_unless_unset(item, "cstPis", cst_pis_cofins_padrao), 2);
    it.pis.vBC = D(get(item, "pisBase"));
    it.pis.aliquota = D(get(item, "pisRate"));
    it.pis.valor = D(get(item, "pisValue"));
    it.cofins.cst =
        nfe::PreencherZeros(text_unless_unset(item, "cstCofins", cst_pis_cofins_padrao), 2);
    it.cofins.vBC = D(get(item, "cofinsBase"));
    it.cofins.aliquota = D(get(item, "cofinsRate"));
    it.cofins.valor = D(get(item, "cofinsValue"));

    it.ipi.cst = "99";
    it.ipi.cEnq = "999";
    it.ipi.vBC = it.ipi.pIPI = it.ipi.vIPI = nfe::Decimal(0).Round(2);

    nota.adicionar_item(std::move(it));
    ++position;
  }
  nota.set_total_tributos(total_tributos);
  return nota.totais().vNF;
}

Totais NFeBuilder::calcular_totais() const {
  // The items on a scratch document: the totals depend on the items alone.
  nfe::Identificacao ide;
  ide.uf = "PR";
  ide.mod = modelo(payload_);
  nfe::NotaFiscal rascunho(std::move(ide));
  _adicionar_itens(rascunho);
  return _totais(rascunho);
}

Totais NFeBuilder::_totais(const nfe::NotaFiscal& nota) const {
  const nfe::TotaisNota escritos = nota.totais();
  Totais t;
  t.vICMS = t.vPIS = t.vCOFINS = t.vIBS = t.vCBS = kZero;
  const Json& items = get(payload_, "items");
  for (const Json& item : items.is_array() ? items : Json::array()) {
    t.vICMS += D(get(item, "icmsValue"));
    t.vPIS += D(get(item, "pisValue"));
    t.vCOFINS += D(get(item, "cofinsValue"));
    t.vIBS += D(get(item, "ibsValue"));
    t.vCBS += D(get(item, "cbsValue"));
  }
  t.vProd = escritos.vProd;
  t.vNF = escritos.vNF + t.vIBS + t.vCBS;
  return t;
}

void NFeBuilder::_adicionar_transporte(nfe::NotaFiscal& nota) const {
  const Json& freight = object_or_empty(payload_, "freight");
  const int mod_frete = static_cast<int>(int_or(freight, "modFrete", 9));
  nota.set_modalidade_frete(mod_frete);
  const Json& carrier = get(freight, "carrier");
  if (mod_frete == 9 || is_unset(carrier)) return;
  static const Json kEmpty = Json::object();
  const Json& address = has_key(carrier, "address") ? get(carrier, "address") : kEmpty;
  nfe::Transportadora t;
  t.xNome = raw_text(carrier, "name");
  t.cnpj = text_or(carrier, "document", "");
  t.ie = raw_text(carrier, "ie");
  t.xEnder = raw_text(address, "street");
  t.uf = raw_text(address, "state");
  t.xMun = raw_text(address, "city");
  nota.set_transportadora(std::move(t));
  const Json& volumes = get(freight, "volumes");
  for (const Json& v : volumes.is_array() ? volumes : Json::array()) {
    nfe::Volume vol;
    vol.qVol = has_key(v, "quantity") ? raw_text(v, "quantity") : std::optional<std::string>("1");
    vol.esp = raw_text(v, "species");
    vol.pesoL = raw_decimal(v, "netWeight");
    vol.pesoB = raw_decimal(v, "grossWeight");
    nota.adicionar_volume(std::move(vol));
  }
}

void NFeBuilder::_adicionar_pagamentos(nfe::NotaFiscal& nota,
                                       const nfe::Decimal& total_nota) const {
  nfe::Decimal restante = total_nota;
  const Json& payments = get(payload_, "payments");
  if (!is_unset(payments) && payments.is_array()) {
    for (const Json& pay : payments) {
      nfe::Pagamento p;
      p.tPag = nfe::PreencherZeros(text_or(pay, "method", "01"), 2);
      p.vPag = D(get(pay, "value"));
      restante -= p.vPag;
      if (p.tPag == "03" || p.tPag == "04" || p.tPag == "17") {
        p.tpIntegra = text_or(pay, "integration", "2");
        p.tBand = nfe::PreencherZeros(text_or(pay, "brand", "99"), 2);
        if (*p.tpIntegra == "1" && !is_unset(get(pay, "cnpj"))) {
          p.cnpj = as_text(get(pay, "cnpj"));
          p.cAut = text_or(pay, "auth", "");
        }
      }
      nota.adicionar_pagamento(std::move(p));
    }
  }
  // The note total and every vPag have two places, so the remainder is
  // exact: a shortfall of at least one cent, or change of at least one.
  if (restante.Sign() > 0) {
    nfe::Pagamento p;
    p.tPag = "99";
    p.vPag = restante.Round(2);
    p.xPag = "Pagamento futuro";
    nota.adicionar_pagamento(std::move(p));
  }
  nota.set_troco(restante.Sign() < 0 ? (-restante).Round(2) : kZero);
}

void NFeBuilder::_adicionar_responsavel_tecnico(nfe::NotaFiscal& nota) const {
  const Json& developer = object_or_empty(company_, "developer");
  nfe::ResponsavelTecnico r;
  r.cnpj = text_or(developer, "cnpj", "");
  r.xContato = text_or(developer, "contato", "");
  r.email = text_or(developer, "email", "");
  r.fone = text_or(developer, "fone", "");
  r.idCSRT = text_if_set(developer, "idCsrt");
  if (!is_unset(get(developer, "idCsrt")) && !is_unset(get(developer, "csrt"))) {
    std::string chave = nota.identificador();
    for (size_t at; (at = chave.find("NFe")) != std::string::npos;) chave.erase(at, 3);
    const std::string input = as_text(get(developer, "csrt")) + chave;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    r.hashCSRT = nfe::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  }
  nota.adicionar_responsavel_tecnico(std::move(r));
}

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::_montar_nota() const {
  std::shared_ptr<nfe::NotaFiscal> nota = _montar_dados_basicos();
  _adicionar_emitente(*nota);
  _adicionar_destinatario(*nota);
  const nfe::Decimal total_nota = _adicionar_itens(*nota);
  _adicionar_transporte(*nota);
  _adicionar_pagamentos(*nota, total_nota);
  _adicionar_responsavel_tecnico(*nota);
  const std::vector<std::string> vazios = nota->TornarTextosSeguros();
  if (!vazios.empty()) {
    std::string lista;
    for (const std::string& v : vazios) lista += (lista.empty() ? "" : ", ") + v;
    throw nfe::Error("Texto obrigatório vazio ou curto demais depois de removidos os caracteres "
                     "que a SEFAZ não aceita: " + lista);
  }
  return nota;
}

std::string NFeBuilder::_serializar(const std::shared_ptr<nfe::NotaFiscal>& nota) const {
  const bool homologacao = ambiente_do_pedido(payload_) == 2;
  std::optional<std::string> justificativa;
  if (!is_unset(get(payload_, "isContingency"))) {
    justificativa = text_if_set(payload_, "justificativaContingencia");
  }
  FonteMemoria fonte(nota);
  SerializacaoQuelta serializador(fonte, homologacao, justificativa, tabela_municipios());
  serializador.set_versao_processo(kVersaoProcesso);
  // One document: the export is its NFe element.
  std::string text = serializador.ExportarTexto();
  if (nfe::Utf8Valido(text)) return text;  // kept as written, no copy
  return utf8_valido(text);
}

bool NFeBuilder::_venda_anonima() const {
  const Json& customer = get(payload_, "customer");
  return is_unset(customer) || is_unset(get(customer, "document"));
}

XmlBase NFeBuilder::gerar_xml_base() {
  std::shared_ptr<nfe::NotaFiscal> nota = _montar_nota();
  return XmlBase{_serializar(nota), _totais(*nota)};
}

XmlBase NFeBuilder::gerar_xml_final() {
  std::shared_ptr<nfe::NotaFiscal> nota = _montar_nota();
  // The anonymous recipient leaves the document before it is written; the
  // serializer leaves out the control characters as it writes each value.
  if (_venda_anonima()) nota->set_destinatario(nfe::Destinatario{});
  return XmlBase{_serializar(nota), _totais(*nota)};
}

std::string NFeBuilder::injetar_tags_reforma(const std::string& xml) const {
  nfe::XmlDoc doc = nfe::ParseXml(remover_caracteres_controle(xml));
  if (_venda_anonima()) {
    if (xmlNodePtr dest = nfe::FindDescendant(doc.root(), "dest", nfe::kNfeNs)) {
      nfe::RemoveNode(dest);
    }
  }
  return utf8_valido(nfe::SerializeXml(doc));
}

std::string remover_caracteres_controle(std::string_view text) {
  return nfe::RemoverCaracteresControle(text);
}

std::string utf8_valido(std::string_view s) { return nfe::CorrigirUtf8(s); }

}  // namespace korvana::builders
