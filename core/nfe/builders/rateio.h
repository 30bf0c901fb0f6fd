// The discount and charges of each item of a sale: the item's own discount,
// freight, insurance and other charges plus its share of the sale's, which
// is apportioned over the items in proportion to their product value
// (quantity x unit price, two places). Each share is cut to the cent, and
// what the cuts leave of the sale's value goes to the item of the largest
// product value (the first of them on a tie), so the shares always add up
// to the sale's value exactly.
//
// Pure functions over the request; safe from any thread.
#ifndef KORVANA_CORE_NFE_BUILDERS_RATEIO_H_
#define KORVANA_CORE_NFE_BUILDERS_RATEIO_H_

#include <vector>

#include "core/nfe/registros/pedido_emissao.h"
#include "toolkit/decimal.h"

namespace korvana::builders {

struct EncargosItem {
  nfe::Decimal vProd, vDesc, vFrete, vSeg, vOutro;  // two places each
};

// `total` (two places) split over `pesos` (two places, none negative) as
// described above; all of it on the largest weight when the weights add up
// to zero.
std::vector<nfe::Decimal> ratear(const nfe::Decimal& total, const std::vector<nfe::Decimal>& pesos);

// Per item of the request, in order. Throws nfe::Error when a quantity, a
// price or one of the values cannot be read.
std::vector<EncargosItem> encargos_dos_itens(const registros::EmissionRequest& pedido);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_RATEIO_H_
