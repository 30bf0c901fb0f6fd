// The fourth build step, the items (product, ICMS, PIS, COFINS, IPI and
// IBS/CBS of each), and the totals computed from them.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/builders/money.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_campos.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

constexpr const char kProdutoHomologacao[] =
    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

const char* const kCsosnValidos[] = {"101", "102", "103", "201", "202",
                                     "203", "300", "400", "500", "900"};

bool CsosnValido(const std::string& code) {
  return std::find(std::begin(kCsosnValidos), std::end(kCsosnValidos), code) !=
         std::end(kCsosnValidos);
}

bool CsosnSemValores(const std::string& code) {
  return code == "102" || code == "103" || code == "300" || code == "400";
}

// D of obj[key], or nothing when the key is absent or null.
std::optional<nfe::Decimal> OptionalD(const Json& obj, std::string_view key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return D(v);
}

nfe::Decimal DAt(const Json& obj, std::string_view key) { return D(get(obj, key)); }

// The base reduction of CST 20 and 70: the item's `icmsReduction`, or the
// percentage by which vBC falls short of the product value.
nfe::Decimal ReducaoBase(const Json& item, const nfe::Decimal& vBC, const nfe::Decimal& vProd) {
  if (auto given = OptionalD(item, "icmsReduction")) return *given;
  if (vProd.Sign() <= 0 || vBC >= vProd) return kZero;
  const double pct = 100.0 * (1.0 - vBC.ToDouble() / vProd.ToDouble());
  return nfe::Decimal::FromDouble(pct).Round(2);
}

// The item's own ICMS values.
constexpr Campo<nfe::Icms, nfe::Decimal> kValoresIcms[] = {
    {&nfe::Icms::vBC, "icmsBase"}, {&nfe::Icms::pICMS, "icmsRate"}, {&nfe::Icms::vICMS, "icmsValue"}};

// The tax-substitution values of an item (absent ones stay absent).
constexpr Campo<nfe::Icms, std::optional<nfe::Decimal>> kSubstituicao[] = {
    {&nfe::Icms::pMVAST, "icmsStMva"},
    {&nfe::Icms::pRedBCST, "icmsStReduction"},
    {&nfe::Icms::vBCST, "icmsStBase"},
    {&nfe::Icms::pICMSST, "icmsStRate"},
    {&nfe::Icms::vICMSST, "icmsStValue"},
    {&nfe::Icms::pCredSN, "icmsCreditRate"},
    {&nfe::Icms::vCredICMSSN, "icmsCreditValue"},
    {&nfe::Icms::vBCSTRet, "icmsStRetBase"},
    {&nfe::Icms::pST, "icmsStRetRate"},
    {&nfe::Icms::vICMSSubstituto, "icmsSubstitutoValue"},
    {&nfe::Icms::vICMSSTRet, "icmsStRetValue"},
};

// The IBS/CBS values of an item, read in this order.
constexpr Campo<nfe::IbsCbs, nfe::Decimal> kValoresIbsCbs[] = {
    {&nfe::IbsCbs::vIBS, "ibsValue"},      {&nfe::IbsCbs::vIBSMun, "ibsMunValue"},
    {&nfe::IbsCbs::pIBSUF, "ibsUfRate"},   {&nfe::IbsCbs::pIBSMun, "ibsMunRate"},
    {&nfe::IbsCbs::vCBS, "cbsValue"},      {&nfe::IbsCbs::pCBS, "cbsRate"}};

// The IBS/CBS amounts of an item, when it carries any.
std::optional<nfe::IbsCbs> IbsCbs(const Json& item, const nfe::Decimal& vProd) {
  static const char* const kKeys[] = {"ibsValue", "cbsValue", "ibsUfRate", "ibsMunRate",
                                      "cbsRate", "ibsMunValue", "ibsCbsBase"};
  bool any = false;
  for (const char* k : kKeys) any = any || !is_unset(get(item, k));
  if (!any) return std::nullopt;
  nfe::IbsCbs v;
  v.vBC = OptionalD(item, "ibsCbsBase").value_or(vProd);
  ler_campos(v, item, kValoresIbsCbs, DAt);
  v.vIBSUF = v.vIBS - v.vIBSMun;
  return v;
}

// PIS or COFINS of an item (`tributo` "pis" or "cofins"): its CST, two
// digits (`cst_padrao` when unset), and the values of <tributo>Base,
// <tributo>Rate and <tributo>Value.
nfe::PisCofins PisCofins(const Json& item, const std::string& tributo, const char* chave_cst,
                         const std::string& cst_padrao) {
  nfe::PisCofins t;
  t.cst = nfe::PreencherZeros(text_unless_unset(item, chave_cst, cst_padrao), 2);
  t.vBC = DAt(item, tributo + "Base");
  t.aliquota = DAt(item, tributo + "Rate");
  t.valor = DAt(item, tributo + "Value");
  return t;
}

}  // namespace

std::vector<std::pair<std::string, nfe::Decimal>> Totais::entradas() const {
  return {{"vProd", vProd}, {"vICMS", vICMS}, {"vPIS", vPIS}, {"vCOFINS", vCOFINS},
          {"vIBS", vIBS},   {"vCBS", vCBS},   {"vNF", vNF}};
}

nfe::Decimal NFeBuilder::adicionar_itens(nfe::NotaFiscal& nota) const {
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
    if (it.cClassTrib) it.ibscbs = IbsCbs(item, p.vProd);

    it.vTotTrib = D(get(item, "icmsValue")) + D(get(item, "pisValue")) +
                  D(get(item, "cofinsValue")) + D(get(item, "ibsValue")) + D(get(item, "cbsValue"));
    total_tributos += it.vTotTrib;

    const std::string enviado = nfe::Aparar(text_unless_unset(item, "cstIcms", ""));
    it.icms.orig = text_or(item, "origem", "0");
    if (regime == "1") {
      it.icms.simples_nacional = true;
      it.icms.codigo = CsosnValido(enviado) ? enviado : csosn_padrao;
      if (CsosnSemValores(it.icms.codigo)) {
        it.icms.vBC = it.icms.pICMS = it.icms.vICMS = nfe::Decimal(0).Round(2);
      } else {
        ler_campos(it.icms, item, kValoresIcms, DAt);
      }
    } else {
      std::string cst = enviado.empty() ? cst_padrao : enviado;
      if (cst.size() == 3) cst = cst.substr(1);
      it.icms.codigo = nfe::PreencherZeros(cst, 2);
      ler_campos(it.icms, item, kValoresIcms, DAt);
      if (it.icms.codigo == "20" || it.icms.codigo == "70") {
        it.icms.pRedBC = ReducaoBase(item, it.icms.vBC, p.vProd);
      }
    }
    it.icms.modBCST = text_unless_unset(item, "icmsStModBC", "4");
    ler_campos(it.icms, item, kSubstituicao, OptionalD);

    it.pis = PisCofins(item, "pis", "cstPis", cst_pis_cofins_padrao);
    it.cofins = PisCofins(item, "cofins", "cstCofins", cst_pis_cofins_padrao);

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
  adicionar_itens(rascunho);
  return totais_da_nota(rascunho);
}

Totais NFeBuilder::totais_da_nota(const nfe::NotaFiscal& nota) const {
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

}  // namespace korvana::builders
