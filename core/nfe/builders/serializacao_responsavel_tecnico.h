// The agent's NF-e serializer: the toolkit's serializer with the agent's own
// writer of the technical-responsible block (infRespTec).
//
// Constructed exactly as nfe::SerializacaoNFe; same ownership and
// thread-safety (one thread at a time; the source and the IBGE table outlive it).
#ifndef KORVANA_CORE_NFE_BUILDERS_SERIALIZACAO_RESPONSAVEL_TECNICO_H_
#define KORVANA_CORE_NFE_BUILDERS_SERIALIZACAO_RESPONSAVEL_TECNICO_H_

#include <string>
#include <variant>

#include "toolkit/serializer.h"

namespace korvana::builders {

class SerializacaoComResponsavelTecnico : public nfe::SerializacaoNFe {
 public:
  using nfe::SerializacaoNFe::SerializacaoNFe;

  // The element `tag` ("infRespTec") with CNPJ, xContato, email and fone in
  // this order (an empty value gives an empty element), then idCSRT
  // zero-padded on the left to 2 characters when it is set, then hashCSRT
  // when it is set. Gives the element, or its indented text without XML
  // declaration when `como_texto` (the default). The toolkit names the
  // operation it overrides.
  std::variant<nfe::XmlDoc, std::string> SerializarResponsavelTecnico(
      const nfe::ResponsavelTecnico& dados, const std::string& tag = "infRespTec",
      bool como_texto = true) override;
};

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_SERIALIZACAO_RESPONSAVEL_TECNICO_H_
