// The pre-flight checks of an item's FCP, ICMS relief, CST 51 deferral,
// DIFAL and IBS/CBS (part of validar_dados_emissao): what the document would
// carry wrong, or leave out, if the sale went as sent; in Portuguese, naming
// the item. Never refuses what SEFAZ accepts from the same values.
//
// A plain function; safe from any thread.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDACAO_GRUPOS_ICMS_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDACAO_GRUPOS_ICMS_H_

#include <string>
#include <vector>

#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"

namespace korvana::service {

// Appends to `erros` the problems of `item` (named `nome`) of `pedido`
// issued by `company` (maybe an empty record) in the year `ano`.
void validar_grupos_icms(const registros::CompanyRecord& company, const registros::EmissionRequest& pedido,
                        const registros::ItemPedido& item, const std::string& nome, int ano,
                        std::vector<std::string>& erros);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDACAO_GRUPOS_ICMS_H_
