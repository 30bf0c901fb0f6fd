// Explaining, in Portuguese, why SEFAZ refused a document for not matching
// the schema (status "225"): decifrar_erro_schema reads the validator's
// message and puts in front of it an alert naming the field most likely at
// fault in the document that was sent.
//
// It takes text from the network, so it runs in time linear in the size of
// its inputs and with bounded stack (hand-written scanners, no regular
// expressions), and it never throws: an explanation that cannot be made
// gives the reason unchanged.
//
// Pure functions of their arguments and of the constant DICIONARIO_TAGS_NFE;
// safe to call from any number of threads at once.
#ifndef KORVANA_CORE_NFE_SERVICE_ERRO_SCHEMA_H_
#define KORVANA_CORE_NFE_SERVICE_ERRO_SCHEMA_H_

#include <map>
#include <string>
#include <string_view>

#include "toolkit/xml.h"

namespace korvana::service {

// The document that was sent to SEFAZ, as text (bytes are UTF-8) or as a tree.
// Borrows what it is given: it must not outlive the text or the document. A
// tree is serialized only when an explanation needs it.
class DocumentoEnviado {
 public:
  DocumentoEnviado(std::string_view texto) : texto_(texto) {}    // NOLINT: implicit by design
  DocumentoEnviado(const char* texto) : texto_(texto) {}         // NOLINT
  DocumentoEnviado(const std::string& texto) : texto_(texto) {}  // NOLINT
  DocumentoEnviado(const nfe::XmlDoc& doc) : doc_(&doc) {}       // NOLINT

  // The document's text; a tree is serialized without XML declaration.
  // Throws nfe::Error when a tree cannot be serialized.
  std::string texto() const;

 private:
  std::string_view texto_;
  const nfe::XmlDoc* doc_ = nullptr;
};

// Explains the schema validator's message `motivo` (the reason of a "225"
// reply) against the document that was sent: the field named by the quoted
// value, else by the quoted element name, else by the column, is put in front
// of the message as a Portuguese alert, followed by
// "\n\n--- Retorno Original SEFAZ ---\n" and the message as received. Gives the
// message unchanged when it has no column, no suspect field is found, the
// document is not valid UTF-8, or anything fails. Never throws.
std::string decifrar_erro_schema(std::string_view motivo, const DocumentoEnviado& enviado);

// Portuguese labels of NF-e elements by local name (case-sensitive).
extern const std::map<std::string, std::string, std::less<>> DICIONARIO_TAGS_NFE;

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_ERRO_SCHEMA_H_
