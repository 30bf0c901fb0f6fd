/*
 * Works out an item's ICMS side groups, its DIFAL and its IBS/CBS. In the ICMS and DIFAL parts an
 * amount given by the sale wins over base times rate, and a rate that is present switches its FCP
 * or deferral group on. IBS/CBS amounts are instead computed here, and the sale's own are only
 * compared with them. Missing or conflicting data is appended to the caller's list rather than
 * thrown.
 */
#include "core/nfe/builders/grupos_icms.h"

#include <string>
#include <vector>

namespace korvana::builders {
namespace {

using registros::ItemPedido;
using registros::Montante;

// The sale's value, else the computed one.
nfe::Decimal dado_ou(const Montante& dado, const nfe::Decimal& calculado) {
  if (auto v = dado.se_presente()) return *v;
  return calculado;
}

}  // namespace

// Rounds once, after the full product: 33.30 at 7% is 2.331, giving 2.33.
nfe::Decimal percentual(const nfe::Decimal& base, const nfe::Decimal& aliquota) {
  return (base * aliquota * nfe::Decimal::Parse("0.01")).Round(2);
}

// The amount is derived only for "51" with a deferral rate and no amount from the sale. Base
// 1000.00 at 18% with 33.33% deferred gives 180.00 less 59.99, so 120.01.
nfe::Decimal valor_icms_do_item(const ItemPedido& item, const std::string& cst) {
  if (cst != "51" || item.aliquota_diferimento.nulo() || !item.valor_icms.nulo()) {
    return item.valor_icms.valor();
  }
  const nfe::Decimal operacao = dado_ou(
      item.valor_icms_operacao, percentual(item.base_icms.valor(), item.aliquota_icms.valor()));
  const nfe::Decimal diferido =
      dado_ou(item.valor_icms_diferido, percentual(operacao, item.aliquota_diferimento.valor()));
  return operacao - diferido;
}

// Reads vBC, vBCST, vBCSTRet, pICMS, codigo and simples_nacional from `icms`, so the caller must
// set them first.
void preencher_grupos_icms(nfe::Icms& icms, const ItemPedido& item) {
  if (auto p = item.aliquota_fcp.se_presente()) {
    icms.pFCP = *p;
    icms.vBCFCP = dado_ou(item.base_fcp, icms.vBC);
    icms.vFCP = dado_ou(item.valor_fcp, percentual(*icms.vBCFCP, *p));
  }
  if (auto p = item.aliquota_fcp_st.se_presente()) {
    icms.pFCPST = *p;
    // Without an ST base from either side the base is 0.00, and the computed FCP amount is then
    // 0.00 too.
    icms.vBCFCPST = dado_ou(item.base_fcp_st, icms.vBCST.value_or(nfe::Decimal(0).Round(2)));
    icms.vFCPST = dado_ou(item.valor_fcp_st, percentual(*icms.vBCFCPST, *p));
  }
  if (auto p = item.aliquota_fcp_st_retido.se_presente()) {
    icms.pFCPSTRet = *p;
    icms.vBCFCPSTRet =
        dado_ou(item.base_fcp_st_retido, icms.vBCSTRet.value_or(nfe::Decimal(0).Round(2)));
    icms.vFCPSTRet = dado_ou(item.valor_fcp_st_retido, percentual(*icms.vBCFCPSTRet, *p));
  }
  icms.vICMSDeson = item.valor_desoneracao.se_presente();
  icms.motDesICMS = item.motivo_desoneracao.value_or("");
  icms.indDeduzDeson = item.deduz_desoneracao.value_or("");
  // Only the deferral below is limited to "51"; the groups above apply to every code, so this
  // return must stay after them.
  if (icms.simples_nacional || icms.codigo != "51") return;
  if (auto p = item.aliquota_diferimento.se_presente()) {
    icms.pDif = *p;
    icms.vICMSOp = dado_ou(item.valor_icms_operacao, percentual(icms.vBC, icms.pICMS));
    icms.vICMSDif = dado_ou(item.valor_icms_diferido, percentual(*icms.vICMSOp, *p));
    // Computed from the item's own base and rate, while vICMSOp uses icms.vBC and icms.pICMS; the
    // three amounts agree only if those hold the same figures and the sale gives no vICMS.
    icms.vICMS = valor_icms_do_item(item, icms.codigo);
  }
}

bool item_deve_difal(const nfe::Identificacao& ide, const nfe::Destinatario& dest,
                     const std::string& crt, const nfe::Icms& icms, const std::string& cfop) {
  // All of these must hold together; one mismatch means no DIFAL, whatever the item's tax code or
  // CFOP.
  if (ide.mod != "55" || ide.idDest != 2 || ide.indFinal != 1 || ide.tpNF != "1" ||
      ide.finNFe != "1" || dest.vazio || dest.indIEDest != 9 || crt == "1") {
    return false;
  }
  if (icms.simples_nacional) return false;
  if (icms.codigo == "40" || icms.codigo == "41") return false;
  return cfop != "6552" && cfop != "6922" && cfop != "6929";
}

std::optional<nfe::IcmsUfDest> difal_do_item(const ItemPedido& item, const nfe::Icms& icms,
                                             const nfe::Decimal& vProd,
                                             std::vector<std::string>& faltas) {
  const std::optional<nfe::Decimal> destino = item.aliquota_interna_destino.se_presente();
  const std::optional<nfe::Decimal> inter = item.aliquota_interestadual.se_presente();
  // Both rates are checked before returning, so the caller learns of two missing keys in one pass.
  if (!destino) faltas.push_back("difalDestRate");
  if (!inter) faltas.push_back("difalInterRate");
  if (!destino || !inter) return std::nullopt;
  nfe::IcmsUfDest d;
  // An item with a zero ICMS base falls back on its product value, so DIFAL is not computed on
  // nothing.
  d.vBCUFDest = dado_ou(item.base_difal, icms.vBC.IsZero() ? vProd : icms.vBC);
  d.pICMSUFDest = *destino;
  d.pICMSInter = *inter;
  d.pICMSInterPart = nfe::Decimal(100).Round(2);
  nfe::Decimal diferenca = *destino - *inter;
  // A destination rate below the interstate one gives zero, not a negative amount. With 18 and 12
  // the difference is 6, so a base of 1000.00 yields 60.00.
  if (diferenca.Sign() < 0) diferenca = nfe::Decimal(0);
  d.vICMSUFDest = dado_ou(item.valor_difal, percentual(d.vBCUFDest, diferenca));
  d.vICMSUFRemet = nfe::Decimal(0).Round(2);
  if (auto p = item.aliquota_fcp_destino.se_presente()) {
    d.pFCPUFDest = *p;
    // Falls back on the DIFAL base, which must already be set above.
    d.vBCFCPUFDest = dado_ou(item.base_fcp_difal, d.vBCUFDest);
    d.vFCPUFDest = dado_ou(item.valor_fcp_difal, percentual(*d.vBCFCPUFDest, *p));
  }
  return d;
}

nfe::IbsCbs calcular_ibs_cbs(const ItemPedido& item, const nfe::Decimal& vBC,
                             const AliquotasIbsCbs& tabela, int ano, const std::string& nome,
                             std::vector<std::string>& erros) {
  const std::string onde = "O produto '" + nome + "'";
  // The sale's rate is used even when it contradicts the table, and 0.00 when neither has one; the
  // error is recorded and the calculation goes on, so one call can report several problems.
  const auto aliquota = [&](const Montante& dada, const std::optional<nfe::Decimal>& da_tabela,
                            const char* chave, const char* imposto) {
    const std::optional<nfe::Decimal> v = dada.se_presente();
    if (v && da_tabela && *v != *da_tabela) {
      erros.push_back(onde + " informa '" + chave + "' " + v->ToString(2) + "%, mas a alíquota " +
                      imposto + " de " + std::to_string(ano) + " é " + da_tabela->ToString(2) +
                      "%.");
    }
    if (!v && !da_tabela) {
      erros.push_back(onde + " está sem a alíquota " + imposto + " ('" + chave +
                      "'), que a tabela de alíquotas não fixa para " + std::to_string(ano) + ".");
    }
    return v ? *v : da_tabela.value_or(nfe::Decimal(0).Round(2));
  };
  nfe::IbsCbs r;
  r.vBC = vBC;
  r.pIBSUF = aliquota(item.aliquota_ibs_uf, tabela.ibs_uf, "ibsUfRate", "do IBS da UF");
  r.pIBSMun = aliquota(item.aliquota_ibs_mun, tabela.ibs_mun, "ibsMunRate", "do IBS do município");
  r.pCBS = aliquota(item.aliquota_cbs, tabela.cbs, "cbsRate", "da CBS");
  r.vIBSUF = percentual(vBC, r.pIBSUF);
  r.vIBSMun = percentual(vBC, r.pIBSMun);
  // Adds the rounded parts instead of rounding a joint rate: 10.00 at 0.14% twice gives 0.01 +
  // 0.01 = 0.02, where 0.28% would give 0.03.
  r.vIBS = r.vIBSUF + r.vIBSMun;
  r.vCBS = percentual(vBC, r.pCBS);
  const nfe::Decimal tolerancia = nfe::Decimal::Parse("0.01");
  const auto conferir = [&](const Montante& dado, const nfe::Decimal& calculado, const char* chave) {
    const std::optional<nfe::Decimal> v = dado.se_presente();
    if (!v) return;
    const nfe::Decimal diferenca = *v > calculado ? *v - calculado : calculado - *v;
    // A difference of exactly 0.01 passes: against a computed 1.00, 1.01 is accepted and 1.02 is
    // reported.
    if (diferenca > tolerancia) {
      erros.push_back(onde + " informa '" + chave + "' " + v->ToString(2) +
                      ", mas base x alíquota dá " + calculado.ToString(2) + ".");
    }
  };
  conferir(item.valor_ibs, r.vIBS, "ibsValue");
  conferir(item.valor_ibs_mun, r.vIBSMun, "ibsMunValue");
  conferir(item.valor_cbs, r.vCBS, "cbsValue");
  // Returned even when errors were added, so the caller must look at `erros` before using the
  // amounts.
  return r;
}

}  // namespace korvana::builders
