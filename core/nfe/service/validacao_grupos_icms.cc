// The pre-flight checks of an item's FCP, ICMS relief, deferral, DIFAL and
// IBS/CBS.
#include "core/nfe/service/validacao_grupos_icms.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/builders/aliquotas_ibs_cbs.h"
#include "core/nfe/builders/grupos_icms.h"
#include "toolkit/decimal.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {
namespace {

// The codes of ICMS relief (motDesICMS) each CST's group accepts.
const char* motivos_desoneracao(const std::string& cst) {
  // Each code has a space on both sides, the first and the last included. The caller searches for
  // the code with its spaces, so "1" cannot match inside "10" or "11".
  if (cst == "20") return " 3 9 10 11 12 ";
  if (cst == "30") return " 6 7 9 ";
  if (cst == "40" || cst == "41" || cst == "50") return " 1 3 4 5 6 7 8 9 10 11 16 90 ";
  if (cst == "70" || cst == "90") return " 3 9 12 ";
  // Null means that the CST's group takes no relief at all, which the caller reports differently
  // from a reason that is not accepted.
  return nullptr;
}

// FCP, relief, deferral, DIFAL and IBS/CBS of an item: what the document
// would carry wrong, or leave out, if the sale went as sent.
}  // namespace

// Appends the item's problems to erros and carries on after each one, so a single call can report
// several. The tax code is settled first, since nearly every later rule depends on it. Amounts
// that cannot be read are mostly treated as absent here. The parameter ano selects the IBS/CBS
// rates.
void validar_grupos_icms(const registros::CompanyRecord& company, const registros::EmissionRequest& pedido,
                        const registros::ItemPedido& item, const std::string& nome, int ano,
                        std::vector<std::string>& erros) {
  using registros::Montante;
  const std::string o = "O produto '" + nome + "'";
  const bool simples = company.crt == registros::RegimeTributario::kSimplesNacional;
  // A blank code counts as not given: the company's default for its regime is used, and failing
  // that "103" or "000".
  std::string cst = nfe::Aparar(item.cst_icms_dado.value_or(""));
  if (cst.empty()) {
    const registros::PadroesFiscais& padroes = company.padroes_fiscais;
    cst = simples ? padroes.csosn.value_or("103") : padroes.cst.value_or("000");
  }
  // Reduces a three-digit CST to its last two, "010" to "10", because the comparisons below use
  // two digits. A CSOSN has three digits of its own and must stay whole.
  if (!simples && cst.size() == 3) cst = cst.substr(1);
  const std::string codigo = (simples ? "CSOSN " : "CST ") + cst;
  // Reading an amount may throw on malformed text. That is turned into "absent", so one bad field
  // does not end the remaining checks.
  const auto legivel = [](const Montante& m) {
    try {
      return m.se_presente();
    } catch (const std::exception&) {
      return std::optional<nfe::Decimal>();
    }
  };
  // Reports a rate below 0 or above 100; both limits pass. The result says only that a readable
  // rate was sent, even one out of range, so the group rules below still apply to it.
  const auto faixa = [&](const Montante& m, const char* chave) {
    const std::optional<nfe::Decimal> v = legivel(m);
    if (v && (v->Sign() < 0 || *v > nfe::Decimal(100))) {
      erros.push_back(o + " informa '" + chave + "' " + v->ToString(2) +
                      "%, fora da faixa de 0 a 100%.");
    }
    return v.has_value();
  };
  const bool fcp = faixa(item.aliquota_fcp, "fcpRate");
  const bool fcp_st = faixa(item.aliquota_fcp_st, "fcpStRate");
  const bool fcp_ret = faixa(item.aliquota_fcp_st_retido, "fcpStRetRate");
  const bool dif = faixa(item.aliquota_diferimento, "icmsDeferralRate");
  // Only the range matters for these two; whether they are required is decided with the DIFAL
  // further down.
  faixa(item.aliquota_interna_destino, "difalDestRate");
  faixa(item.aliquota_fcp_destino, "difalFcpRate");
  const auto nao_leva = [&](const char* o_que) {
    erros.push_back(o + " informa " + o_que + ", que o grupo do " + codigo + " não leva.");
  };
  // The CSTs whose group has room for the item's own FCP. No CSOSN qualifies, so under Simples
  // Nacional any readable fcpRate is reported.
  const bool proprio = !simples && (cst == "00" || cst == "10" || cst == "20" || cst == "51" ||
                                    cst == "70" || cst == "90");
  if (fcp && !proprio) nao_leva("FCP ('fcpRate')");
  // The FCP is computed on a base, and either its own or the ICMS one will do. This excludes the
  // case above, so a rate gets at most one of the two messages.
  if (fcp && proprio && item.base_icms.nulo() && item.base_fcp.nulo()) {
    erros.push_back(o + " informa FCP ('fcpRate') sem a base do ICMS ('icmsBase').");
  }
  const bool st = simples ? (cst == "201" || cst == "202" || cst == "203")
                          : (cst == "10" || cst == "30" || cst == "70");
  if (fcp_st && !st) nao_leva("FCP da substituição tributária ('fcpStRate')");
  // One code per regime carries the tax retained earlier: 500 under Simples Nacional, 60
  // otherwise.
  const bool retido = cst == (simples ? "500" : "60");
  if (fcp_ret && !retido) nao_leva("FCP retido antes ('fcpStRetRate')");
  if (fcp_ret && retido && item.base_st_retido.nulo() && item.base_fcp_st_retido.nulo()) {
    erros.push_back(o + " informa FCP retido ('fcpStRetRate') sem a sua base ('fcpStRetBase').");
  }
  // The rules on relief start only when an amount is sent; a reason without an amount is not
  // looked at.
  if (!item.valor_desoneracao.nulo()) {
    // Null for Simples Nacional as well, so there the relief is reported as not belonging to the
    // group, whatever its reason.
    const char* motivos = simples ? nullptr : motivos_desoneracao(cst);
    const std::string motivo = nfe::Aparar(item.motivo_desoneracao.value_or(""));
    if (!motivos) {
      nao_leva("ICMS desonerado ('icmsReliefValue')");
    } else if (motivo.empty() || std::string(motivos).find(" " + motivo + " ") == std::string::npos) {
      // The list already starts with a space, and dropping its last one lets the full stop follow
      // directly: "CST 70: 3 9 12."
      erros.push_back(o + " informa ICMS desonerado sem um motivo ('icmsReliefReason') aceito pelo " +
                      codigo + ":" + std::string(motivos).substr(0, std::string(motivos).size() - 1) +
                      ".");
    }
    // Checked apart from the reason, so a bad reason and a bad flag are both reported.
    if (item.deduz_desoneracao && *item.deduz_desoneracao != "0" &&
        *item.deduz_desoneracao != "1") {
      erros.push_back(o + " informa 'icmsReliefDeducted' '" + *item.deduz_desoneracao +
                      "' (use true ou false).");
    }
  }
  if (dif && (simples || cst != "51")) nao_leva("diferimento ('icmsDeferralRate')");
  // Compares the ICMS sent with the one the builder computes, net of the deferred part.
  if (dif && !simples && cst == "51") {
    try {
      const nfe::Decimal esperado = builders::valor_icms_do_item(
          [&] {
            // The calculation runs on a copy without the sent value, so that the expected figure
            // cannot simply be that value. The caller's item stays unchanged.
            registros::ItemPedido sem_valor = item;
            sem_valor.valor_icms = Montante();
            return sem_valor;
          }(),
          "51");
      if (const auto dado = item.valor_icms.se_presente()) {
        // The larger minus the smaller, so the difference is never negative and one comparison
        // covers both directions.
        const nfe::Decimal d = *dado > esperado ? *dado - esperado : esperado - *dado;
        // One cent of rounding is tolerated: against 10.00, a sent 10.01 passes and 10.02 is
        // reported.
        if (d > nfe::Decimal::Parse("0.01")) {
          erros.push_back(o + " informa 'icmsValue' " + dado->ToString(2) +
                          ", mas o ICMS da operação menos o diferido dá " + esperado.ToString(2) +
                          ".");
        }
      }
    } catch (const std::exception&) {
      // A malformed value: the build reports it.
    }
  }

  // DIFAL: an NF-e to a final consumer of another state who does not pay ICMS
  // (a recipient with indIEDest 9 is a final consumer whatever the sale says).
  const registros::EnderecoPedido& endereco = pedido.cliente.endereco;
  // A company without a state is taken to be in PR, which decides whether the customer's state
  // counts as another one.
  const std::string uf_loja = company.endereco.uf.value_or("PR");
  const std::string cfop = item.cfop.value_or("");
  // All conditions must hold together. A customer without a state never triggers the DIFAL, and
  // neither do CST 40 and 41 or the three CFOPs listed.
  const bool difal = pedido.modelo == "55" && pedido.saida && !simples && endereco.uf &&
                     endereco.uf_texto != uf_loja && pedido.cliente.ind_ie_dest.numero == 9 && cst != "40" && cst != "41" &&
                     cfop != "6552" && cfop != "6922" && cfop != "6929";
  if (difal && item.aliquota_interna_destino.nulo()) {
    erros.push_back(o + " é vendido a consumidor final não contribuinte de outra UF: informe a "
                        "alíquota interna da UF de destino ('difalDestRate') para o DIFAL.");
  }
  // Read through legivel, so an interstate rate that is not a number counts as missing and is
  // asked for when the DIFAL applies.
  const std::optional<nfe::Decimal> inter = legivel(item.aliquota_interestadual);
  if (difal && !inter) {
    erros.push_back(o + " é vendido a consumidor final não contribuinte de outra UF: informe a "
                        "alíquota interestadual ('difalInterRate': 4, 7 ou 12) para o DIFAL.");
  }
  // Runs for any sale that sends the rate, with or without DIFAL. It cannot coincide with the
  // message above, which needs the rate to be absent.
  if (inter && *inter != nfe::Decimal(4) && *inter != nfe::Decimal(7) &&
      *inter != nfe::Decimal(12)) {
    erros.push_back(o + " informa 'difalInterRate' " + inter->ToString(2) +
                    "%: a alíquota interestadual é 4, 7 ou 12%.");
  }

  // IBS/CBS: the rates of the year, and values that are base x rate.
  if (item.tem_ibs_cbs && item.c_class_trib) {
    try {
      // The item's value, rounded to cents, stands in for the base when none is sent: 10.5 x 1
      // gives 10.50. It is computed in either case, so an unreadable price or quantity ends this
      // check even if a base was given.
      const nfe::Decimal vprod = (item.quantidade.valor() * item.preco_unitario.valor()).Round(2);
      // Called for the problems it adds to erros; the returned amounts are not used here.
      builders::calcular_ibs_cbs(item, item.base_ibs_cbs.se_presente().value_or(vprod),
                                 builders::tabela_aliquotas_ibs_cbs().do_ano(ano), ano, nome,
                                 erros);
    } catch (const std::exception&) {
      // A malformed value or a table that cannot be read: the build reports it.
    }
  }
}

}  // namespace korvana::service
