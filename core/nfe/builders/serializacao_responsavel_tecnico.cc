/*
 * Forwards the override to EscreverResponsavelTecnico, with 2 as the width to which idCSRT is
 * zero-padded.
 */
#include "core/nfe/builders/serializacao_responsavel_tecnico.h"

namespace korvana::builders {

std::variant<nfe::XmlDoc, std::string> SerializacaoComResponsavelTecnico::SerializarResponsavelTecnico(
    const nfe::ResponsavelTecnico& dados, const std::string& tag, bool como_texto) {
  return EscreverResponsavelTecnico(dados, tag, como_texto, 2);
}

}  // namespace korvana::builders
