// SchemasNFe: the official NF-e schemas (layout 4.00, PL_010) a document is
// checked against before it leaves the station: the NFe (nfe_v4.00.xsd), the
// cancellation and correction-letter events (eventoCancNFe_v1.00.xsd,
// CCe_v1.00.xsd, root evento) and the inutilization (inutNFe_v4.00.xsd).
//
// Carregar parses each schema once, from the directory that holds the whole
// schema package (the files include one another by relative name; nothing is
// fetched from the network). Validar picks the schema from the document's
// root element (NFe, evento by its tpEvento, inutNFe) and checks the whole
// document, signature included.
//
// CarregarArquivos loads chosen files of the package instead, for the
// messages around those documents (lots, queries, the nfeProc); ValidarCom
// checks a document against one of them, whatever its root element.
//
// Ownership and threads: a SchemasNFe owns its parsed schemas and frees them
// when destroyed; it moves but never copies. After Carregar the schemas are
// only read: Validar may be called from any number of threads at once (each
// call has its own libxml2 validation context). The documents passed in are
// only read.
#ifndef NFE_TOOLKIT_SCHEMAS_H_
#define NFE_TOOLKIT_SCHEMAS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/xml.h"

namespace nfe {

// The first thing the schema refuses in a document.
struct ErroSchema {
  // libxml2's message without the NF-e namespace, e.g. "Element 'xProd':
  // [facet 'maxLength'] The value has a length of '130'; this exceeds the
  // allowed maximum length of '120'."
  std::string mensagem;
  std::string elemento;   // local name of the element at fault ("" when unknown)
  size_t ocorrencia = 0;  // its position among the elements of that name, from 0
  std::optional<std::string> valor;  // its text, when it holds text only
};

class SchemasNFe {
 public:
  // Throws nfe::Error naming the file and the parser's message when a schema
  // is missing or cannot be parsed.
  static SchemasNFe Carregar(const std::string& dir);
  // The files `arquivos` of the package in `dir` (e.g. "enviNFe_v4.00.xsd"),
  // for ValidarCom; throws as Carregar does.
  static SchemasNFe CarregarArquivos(const std::string& dir, const std::vector<std::string>& arquivos);

  ~SchemasNFe();
  SchemasNFe(SchemasNFe&&) noexcept;
  SchemasNFe& operator=(SchemasNFe&&) noexcept;
  SchemasNFe(const SchemasNFe&) = delete;
  SchemasNFe& operator=(const SchemasNFe&) = delete;

  // Nothing when `doc` is valid; otherwise its first fault. A root element
  // (or event type) without a schema here is a fault too.
  std::optional<ErroSchema> Validar(const XmlDoc& doc) const;
  // Nothing when `doc` is valid against the loaded file `arquivo`; otherwise
  // its first fault (a file not loaded is a fault too).
  std::optional<ErroSchema> ValidarCom(const XmlDoc& doc, const std::string& arquivo) const;

 private:
  struct Impl;
  explicit SchemasNFe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_SCHEMAS_H_
