// The fourth build step, the items (product with its discount and charges,
// ICMS, PIS, COFINS, IPI and IBS/CBS of each), the totals computed from
// them, and the warnings about the items' codes.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_campos.h"
#include "core/nfe/builders/rateio.h"
#include "core/nfe/builders/grupos_icms.h"
#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

// Turns the items of a sale into the items of a note, in one pass that also settles codes,
// defaults and taxes. adicionar_itens fills one nfe::Item per sale item and appends it, so
// position i in the note matches position i in the sale; totais_da_nota relies on that to combine
// both. calcular_totais runs the same pass on a scratch note, which keeps its figures equal to
// those of a real build. Data that breaks a rule throws nfe::Error, while doubtful product codes
// and unused IBS/CBS amounts become texts in avisos_do_pedido, which changes nothing.
constexpr const char kSemGtin[] = "SEM GTIN";

// Takes the place of the first item's name in the test environment; the names of later items are
// kept.
constexpr const char kProdutoHomologacao[] =
    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// A sent code outside this list is replaced by the company's default, so a code missing here would
// silently change the group that is written.
const char* const kCsosnValidos[] = {"101", "102", "103", "201", "202",
                                     "203", "300", "400", "500", "900"};

// The match is exact: an empty code, or a CST such as 00, is not valid here.
bool csosn_valido(const std::string& code) {
  return std::find(std::begin(kCsosnValidos), std::end(kCsosnValidos), code) !=
         std::end(kCsosnValidos);
}

// For these codes the note's base, rate and ICMS value are set to zero whatever the item sends.
// The other codes read them from the item.
bool csosn_sem_valores(const std::string& code) {
  return code == "102" || code == "103" || code == "300" || code == "400";
}

using registros::ItemPedido;
using registros::Montante;

// The base reduction of CST 20 and 70: the item's `icmsReduction`, or the
// percentage by which vBC falls short of the product value.
nfe::Decimal reducao_base(const ItemPedido& item, const nfe::Decimal& vBC,
                         const nfe::Decimal& vProd) {
  // A reduction that was sent wins and is returned as it is, without rounding.
  if (auto given = item.reducao_icms.se_presente()) return *given;
  // Guards the division below against a zero product value and keeps the result from being
  // negative when the base is equal to or above the product.
  if (vProd.Sign() <= 0 || vBC >= vProd) return kZero;
  // A base of 80.00 on a product of 100.00 gives 100 x (1 - 0.8) = 20.00. The ratio is computed in
  // double, so it is rounded to two places before use.
  const double pct = 100.0 * (1.0 - vBC.ToDouble() / vProd.ToDouble());
  return nfe::Decimal::FromDouble(pct).Round(2);
}

// The item's own ICMS values, read in this order.
void ler_valores_icms(nfe::Icms& icms, const ItemPedido& item) {
  icms.vBC = item.base_icms.valor();
  icms.pICMS = item.aliquota_icms.valor();
  icms.vICMS = item.valor_icms.valor();
}

// The tax-substitution values of an item (absent ones stay absent).
constexpr std::pair<std::optional<nfe::Decimal> nfe::Icms::*, Montante ItemPedido::*>
    kSubstituicao[] = {
        {&nfe::Icms::pMVAST, &ItemPedido::mva_st},
        {&nfe::Icms::pRedBCST, &ItemPedido::reducao_st},
        {&nfe::Icms::vBCST, &ItemPedido::base_st},
        {&nfe::Icms::pICMSST, &ItemPedido::aliquota_st},
        {&nfe::Icms::vICMSST, &ItemPedido::valor_st},
        {&nfe::Icms::pCredSN, &ItemPedido::aliquota_credito_sn},
        {&nfe::Icms::vCredICMSSN, &ItemPedido::valor_credito_sn},
        {&nfe::Icms::vBCSTRet, &ItemPedido::base_st_retido},
        {&nfe::Icms::pST, &ItemPedido::aliquota_st_retido},
        {&nfe::Icms::vICMSSubstituto, &ItemPedido::valor_icms_substituto},
        {&nfe::Icms::vICMSSTRet, &ItemPedido::valor_st_retido},
};

// An item's name in messages: its description, else "Item <n>" (from 1).
std::string nome_do_item(const ItemPedido& item, size_t n) {
  // A description that was given is used trimmed; n is already counted from 1 by the callers.
  return item.descricao_dada ? nfe::Aparar(*item.descricao_dada) : "Item " + std::to_string(n);
}

// The IBS/CBS amounts of an item dated in `ano`, when it carries any; throws
// nfe::Error with the problems of its rates and values.
std::optional<nfe::IbsCbs> ibs_cbs_do_item(const ItemPedido& item, const nfe::Decimal& vProd,
                                          int ano, size_t n) {
  // No amounts means no group, which is different from a group of zeros.
  if (!item.tem_ibs_cbs) return std::nullopt;
  std::vector<std::string> erros;
  // Without a base of its own the item is taxed on its product value, so the caller must have
  // computed vProd before. The year selects the rates.
  nfe::IbsCbs v = calcular_ibs_cbs(item, item.base_ibs_cbs.se_presente().value_or(vProd),
                                   tabela_aliquotas_ibs_cbs().do_ano(ano), ano,
                                   nome_do_item(item, n), erros);
  // Problems are gathered in a list, but the error carries just the first.
  if (!erros.empty()) throw nfe::Error(erros.front());
  // The sale's values, where they agree with base x rate.
  if (auto m = item.valor_ibs_mun.se_presente()) v.vIBSMun = *m;
  // An amount sent with the sale replaces the computed one, so the note repeats what the sale
  // recorded.
  if (auto c = item.valor_cbs.se_presente()) v.vCBS = *c;
  if (auto i = item.valor_ibs.se_presente()) v.vIBS = *i;
  // The state part is what remains of the IBS after the municipal part, so the two always add up
  // to vIBS. This must follow the replacements above: 0.15 with 0.05 municipal gives 0.10.
  v.vIBSUF = v.vIBS - v.vIBSMun;
  return v;
}

// PIS or COFINS of an item: its CST, two digits (`cst_padrao` when unset),
// and its base, rate and value.
nfe::PisCofins PisCofins(const std::optional<std::string>& cst, const std::string& cst_padrao,
                         const Montante& base, const Montante& aliquota, const Montante& valor) {
  // The amounts are copied for every code, including those whose group writes none; the code
  // decides later what appears.
  nfe::PisCofins t;
  // The default is padded as well, so a company set to "1" gets 01.
  t.cst = nfe::PreencherZeros(cst.value_or(cst_padrao), 2);
  t.vBC = base.valor();
  t.aliquota = aliquota.valor();
  t.valor = valor.valor();
  return t;
}

}  // namespace

// Reads the request alone, so it can run before or after the build. One item may give two
// warnings, the one about its code first.
std::vector<std::string> avisos_do_pedido(const registros::EmissionRequest& pedido) {
  std::vector<std::string> avisos;
  size_t n = 0;
  for (const ItemPedido& item : pedido.itens) {
    ++n;
    const std::string& gtin = item.gtin;
    // This is the same test that picks cEAN in adicionar_itens, and the two must change together,
    // or the text would describe a note that was not written. The literal for "no GTIN" is a
    // legitimate answer and raises nothing.
    if (gtin != kSemGtin && !nfe::GtinValido(gtin)) {
      const std::string nome =
          item.descricao_dada ? " ('" + nfe::Aparar(*item.descricao_dada) + "')" : "";
      // The ending follows the fallback of cProd: without a product code the refused GTIN is
      // written there, and the text says so.
      avisos.push_back("Item " + std::to_string(n) + nome + ": o código '" + gtin +
                       "' não é um GTIN válido (8, 12, 13 ou 14 dígitos com o dígito verificador); "
                       "cEAN e cEANTrib foram como 'SEM GTIN'" +
                       (item.codigo_produto ? "." : " e o código ficou em cProd."));
    }
    if (item.tem_ibs_cbs && !item.c_class_trib) {
      avisos.push_back("O produto '" + nome_do_item(item, n) +
                       "' informa valores de IBS/CBS sem o 'cClassTrib': a nota sai sem o grupo "
                       "IBSCBS do item, e os valores entram só nos tributos aproximados e nos "
                       "totais da resposta.");
    }
  }
  return avisos;
}

// The order of this list is part of the result, as the tests compare it entry by entry. The values
// are copies, so the list may outlive the Totais.
std::vector<std::pair<std::string, nfe::Decimal>> Totais::entradas() const {
  return {{"vProd", vProd}, {"vICMS", vICMS}, {"vPIS", vPIS}, {"vCOFINS", vCOFINS},
          {"vIBS", vIBS},   {"vCBS", vCBS},   {"vNF", vNF}};
}

// Appends to the note in the order of the sale and returns its vNF, which does not include IBS and
// CBS. The note's identification must already hold the issue date, and its recipient is consulted
// for the interstate rule. An error at one item leaves the earlier ones in the note, so the caller
// must discard it.
nfe::Decimal NFeBuilder::adicionar_itens(nfe::NotaFiscal& nota) const {
  const registros::AmbienteEmissao env = pedido_.ambiente.ambiente();
  const std::string& regime = company_.crt_texto;
  const registros::PadroesFiscais& defaults = company_.padroes_fiscais;
  const std::string csosn_padrao = defaults.csosn.value_or("103");
  // Three digits like a sent CST may have; the first is dropped below, which gives 00.
  const std::string cst_padrao = defaults.cst.value_or("000");
  const std::string cst_pis_cofins_padrao = defaults.cst_pis_cofins.value_or("07");
  const std::string cfop_padrao = defaults.cfop.value_or("5102");

  // A sale without discount or charges reads no more than before.
  bool com_encargos = pedido_.encargos.algum();
  // One item with a charge is enough to compute the list for all of them.
  for (const ItemPedido& item : pedido_.itens) com_encargos = com_encargos || item.encargos.algum();
  const std::vector<EncargosItem> encargos =
      com_encargos ? encargos_dos_itens(pedido_) : std::vector<EncargosItem>{};

  const int ano = nota.ide().dhEmi.ano;
  nfe::Decimal total_tributos = kZero;
  // Counts from 0 to index the charges; messages add 1.
  size_t position = 0;
  for (const ItemPedido& item : pedido_.itens) {
    nfe::Item it;
    const nfe::Decimal quantidade = item.quantidade.valor();
    const nfe::Decimal preco = item.preco_unitario.valor();

    nfe::Produto& p = it.prod;
    // Falls back to the GTIN as sent, valid or not, so the product keeps an identification even
    // when cEAN gives it up.
    p.cProd = item.codigo_produto.value_or(item.gtin);
    p.cEAN = p.cEANTrib = nfe::GtinValido(item.gtin) ? item.gtin : kSemGtin;
    p.xProd = nfe::Aparar(item.descricao);
    if (position == 0 && env == registros::AmbienteEmissao::kHomologacao) {
      p.xProd = kProdutoHomologacao;
    }
    p.ncm = item.ncm;
    p.cest = item.cest;
    p.cfop = item.cfop.value_or(cfop_padrao);
    p.uCom = p.uTrib = item.unidade;
    p.qCom = p.qTrib = quantidade;
    p.vUnCom = p.vUnTrib = preco;
    // Rounded per item, so the totals add up the same cents the items show. Later steps use this
    // value as the IBS/CBS base and for the ICMS reduction.
    p.vProd = (quantidade * preco).Round(2);
    // An empty list means no charges anywhere, and the four fields then stay as they were created.
    if (!encargos.empty()) {
      const EncargosItem& e = encargos[position];
      p.vDesc = e.vDesc;
      p.vFrete = e.vFrete;
      p.vSeg = e.vSeg;
      p.vOutro = e.vOutro;
    }
    p.indTot = 1;
    it.cClassTrib = item.c_class_trib;
    // The group needs the classification code; amounts without it are handled below in vTotTrib.
    // It comes after vProd, its default base.
    if (it.cClassTrib) it.ibscbs = ibs_cbs_do_item(item, p.vProd, ano, position + 1);

    const std::string& enviado = item.cst_icms;
    it.icms.orig = item.origem;
    // One regime alone uses CSOSN; CRT 2 falls into the CST branch together with 3.
    if (regime == registros::texto(registros::RegimeTributario::kSimplesNacional)) {
      it.icms.simples_nacional = true;
      // A CST sent by a company of this regime, such as 00, is not an error: it becomes the
      // default code.
      it.icms.codigo = csosn_valido(enviado) ? enviado : csosn_padrao;
      if (csosn_sem_valores(it.icms.codigo)) {
        it.icms.vBC = it.icms.pICMS = it.icms.vICMS = nfe::Decimal(0).Round(2);
      } else {
        ler_valores_icms(it.icms, item);
      }
    } else {
      std::string cst = enviado.empty() ? cst_padrao : enviado;
      // Drops the leading digit of a three-digit code, since the origin is written from its own
      // field: 060 becomes 60. A single digit is then padded, so 5 becomes 05.
      if (cst.size() == 3) cst = cst.substr(1);
      it.icms.codigo = nfe::PreencherZeros(cst, 2);
      ler_valores_icms(it.icms, item);
      if (it.icms.codigo == "20" || it.icms.codigo == "70") {
        // Needs vBC, which was read just above.
        it.icms.pRedBC = reducao_base(item, it.icms.vBC, p.vProd);
      }
    }
    it.icms.modBCST = item.mod_bc_st;
    // Copies the fields by pairs of member pointers; a new field needs just a new line in the
    // table.
    for (const auto& [membro, valor] : kSubstituicao) it.icms.*membro = (item.*valor).se_presente();
    // Works on the code and amounts filled so far, so it stays after them and before the
    // interstate check, which receives the same ICMS.
    preencher_grupos_icms(it.icms, item);
    if (item_deve_difal(nota.ide(), nota.destinatario(), regime, it.icms, p.cfop)) {
      std::vector<std::string> faltas;
      // An empty result means that something is missing, and faltas must then hold at least one
      // name, because the message uses its first.
      it.icms_uf_dest = difal_do_item(item, it.icms, p.vProd, faltas);
      if (!it.icms_uf_dest) {
        throw nfe::Error("Venda interestadual a consumidor final não contribuinte exige " +
                         faltas.front() + " para o ICMS da UF de destino (item " +
                         std::to_string(position + 1) + ")");
      }
    }

    // The approximate taxes: the ICMS, PIS and COFINS of the sale, the IBS
    // and CBS as written (the sale's when the item has no IBSCBS group).
    it.vTotTrib = valor_icms_do_item(item, it.icms.codigo) + item.valor_pis.valor() +
                  item.valor_cofins.valor() +
                  (it.ibscbs ? it.ibscbs->vIBS + it.ibscbs->vCBS
                             : item.valor_ibs.valor() + item.valor_cbs.valor());
    // Summed here over the items and handed to the note after the loop.
    total_tributos += it.vTotTrib;

    // PIS and COFINS share one default code but keep their own sent codes, bases and values.
    it.pis = PisCofins(item.cst_pis, cst_pis_cofins_padrao, item.base_pis, item.aliquota_pis,
                       item.valor_pis);
    it.cofins = PisCofins(item.cst_cofins, cst_pis_cofins_padrao, item.base_cofins,
                          item.aliquota_cofins, item.valor_cofins);

    // The IPI does not depend on the sale: every item gets the same code and framing, with zero
    // amounts.
    it.ipi.cst = "99";
    it.ipi.cEnq = "999";
    it.ipi.vBC = it.ipi.pIPI = it.ipi.vIPI = nfe::Decimal(0).Round(2);

    // The item is moved away, so neither it nor the reference p may be used after this line.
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
  ide.mod = pedido_.modelo;
  // Without an issue date the current time in Brasília decides the year, and so the IBS/CBS rates.
  ide.dhEmi = emissao_.value_or(nfe::Agora(nfe::kFusoBrasilia));  // the IBS/CBS year
  nfe::NotaFiscal rascunho(std::move(ide));
  // The returned vNF is ignored because totais_da_nota reads it from the note. Errors in the items
  // reach the caller, just as in a full build.
  adicionar_itens(rascunho);
  return totais_da_nota(rascunho);
}

Totais NFeBuilder::totais_da_nota(const nfe::NotaFiscal& nota) const {
  const nfe::TotaisNota escritos = nota.totais();
  Totais t;
  // Starting from zero makes an empty item list give 0.00 in every entry.
  t.vICMS = t.vPIS = t.vCOFINS = t.vIBS = t.vCBS = kZero;
  const std::vector<nfe::Item>& escritos_itens = nota.itens();
  for (size_t i = 0; i < pedido_.itens.size(); ++i) {
    const ItemPedido& item = pedido_.itens[i];
    // A note with fewer items than the sale is tolerated: the rest are counted with the sale's own
    // values.
    const nfe::Item* escrito = i < escritos_itens.size() ? &escritos_itens[i] : nullptr;
    // The value depends on the code that was written, and may be more than the group shows: CSOSN
    // 102 writes no amount, but the item's 3.60 is still counted.
    t.vICMS += escrito ? valor_icms_do_item(item, escrito->icms.codigo) : item.valor_icms.valor();
    t.vPIS += item.valor_pis.valor();
    t.vCOFINS += item.valor_cofins.valor();
    // Takes the amounts as written when the item has a group, otherwise those sent, the same
    // choice as in vTotTrib.
    if (escrito && escrito->ibscbs) {
      t.vIBS += escrito->ibscbs->vIBS;
      t.vCBS += escrito->ibscbs->vCBS;
    } else {
      t.vIBS += item.valor_ibs.valor();
      t.vCBS += item.valor_cbs.valor();
    }
  }
  t.vProd = escritos.vProd;
  // IBS and CBS are added on top of the note's total: 15.00 + 0.15 + 0.90 = 16.05, while the note
  // itself says 15.00.
  t.vNF = escritos.vNF + t.vIBS + t.vCBS;
  return t;
}

}  // namespace korvana::builders
