// The tax groups an item adds beyond its basic ICMS values: the FCP (own,
// on the tax substitution and retained), the ICMS relief, the CST 51
// deferral, the DIFAL of an interstate sale to a final consumer who does not
// pay ICMS, and the IBS/CBS amounts from the year's rates. Values the sale
// leaves out are computed as the layout defines them (base x rate / 100,
// rounded to two places); the sale's own values are used when it gives them.
//
// Plain functions over values; they keep nothing and may run on any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_GRUPOS_ICMS_H_
#define KORVANA_CORE_NFE_BUILDERS_GRUPOS_ICMS_H_

#include <optional>
#include <string>
#include <vector>

#include "core/nfe/builders/aliquotas_ibs_cbs.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "toolkit/decimal.h"
#include "toolkit/nfe_document.h"

namespace korvana::builders {

// base x rate / 100, rounded to two places.
nfe::Decimal percentual(const nfe::Decimal& base, const nfe::Decimal& aliquota);

// The item's vICMS: its icmsValue, or, for CST 51 with a deferral and no
// icmsValue, vICMSOp - vICMSDif.
nfe::Decimal valor_icms_do_item(const registros::ItemPedido& item, const std::string& cst);

// Adds to `icms` (its code and own values already set) the FCP, relief and
// deferral values the item gives.
void preencher_grupos_icms(nfe::Icms& icms, const registros::ItemPedido& item);

// Whether an item of the document owes the DIFAL group: an NF-e of exit,
// normal purpose, interstate (idDest 2), to a final consumer who does not
// pay ICMS (indFinal 1, indIEDest 9), from an emitter outside the Simples
// Nacional, unless the CST is 40 or 41 or the CFOP is 6552, 6922 or 6929.
bool item_deve_difal(const nfe::Identificacao& ide, const nfe::Destinatario& dest,
                     const std::string& crt, const nfe::Icms& icms, const std::string& cfop);

// The DIFAL of an item; the messages of the rates it lacks in `faltas`
// (nothing is given then).
std::optional<nfe::IcmsUfDest> difal_do_item(const registros::ItemPedido& item,
                                             const nfe::Icms& icms, const nfe::Decimal& vProd,
                                             std::vector<std::string>& faltas);

// The IBS/CBS amounts of an item dated in `ano` with base `vBC`: the rates
// the sale gives, else the table's; each problem (a rate neither gives, a
// rate other than the table's, a value other than base x rate) in `erros`,
// in Portuguese naming `nome` (the values are then not to be used).
nfe::IbsCbs calcular_ibs_cbs(const registros::ItemPedido& item, const nfe::Decimal& vBC,
                             const AliquotasIbsCbs& tabela, int ano, const std::string& nome,
                             std::vector<std::string>& erros);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_GRUPOS_ICMS_H_
