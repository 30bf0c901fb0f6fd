/*
 * Builds the technical-responsible element as the root of its own XML document, appending the
 * children in call order, then passes the document and como_texto to EntregarElemento.
 */
#include "core/nfe/builders/serializacao_quelta.h"

#include <libxml/tree.h>

#include "toolkit/texto_nfe.h"

namespace korvana::builders {

std::variant<nfe::XmlDoc, std::string> SerializacaoQuelta::serializar_responsavel_tecnico(
    const nfe::ResponsavelTecnico& dados, const std::string& tag, bool como_texto) {
  nfe::InitXml();
  nfe::XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST tag.c_str(), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  auto add = [&](const char* name, const std::string& text) {
    // xmlNewTextChild escapes & and < in the value, where xmlNewChild would take them for entity
    // markup.
    xmlNewTextChild(root, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  };
  add("CNPJ", dados.cnpj);
  add("xContato", dados.xContato);
  add("email", dados.email);
  add("fone", dados.fone);
  // "7" is written as "07"; an empty text counts as absent.
  if (dados.idCSRT && !dados.idCSRT->empty()) add("idCSRT", nfe::PreencherZeros(*dados.idCSRT, 2));
  if (dados.hashCSRT && !dados.hashCSRT->empty()) add("hashCSRT", *dados.hashCSRT);
  return EntregarElemento(std::move(doc), como_texto);
}

}  // namespace korvana::builders
