/*
 * Compiles XSD files with libxml2 and reports the first fault of a document against one of them.
 * Carregar fills four fixed schemas, from which Validar picks by root element; CarregarArquivos
 * fills a map by file name, from which ValidarCom picks. An object made by one loader holds
 * nothing for the other's method, which then answers with an error result. Both methods end in
 * PrimeiraFalha, and loading and validating collect libxml2's messages through the same handler,
 * Guardar.
 */
#include "toolkit/schemas.h"

#include <libxml/xmlschemas.h>

#include <filesystem>
#include <map>
#include <utility>

#include "toolkit/error.h"

namespace nfe {

namespace {

struct SchemaFree {
  void operator()(xmlSchemaPtr s) const { xmlSchemaFree(s); }
};
using Schema = std::unique_ptr<xmlSchema, SchemaFree>;

// The first message libxml2 reports through a structured error handler,
// and the node it concerns.
struct Primeiro {
  std::string mensagem;
  // Borrowed from the document being validated, so usable only while that document lives.
  xmlNodePtr no = nullptr;
  bool visto = false;
};

// libxml2 calls this for each error, and only the first is kept. `visto` marks it, because an
// error may come without text or node and those fields could not tell.
void Guardar(void* ctx, xmlErrorPtr e) {
  auto* p = static_cast<Primeiro*>(ctx);
  if (p->visto || !e) return;
  p->visto = true;
  p->mensagem = e->message ? e->message : "";
  // Errors can also concern other kinds of node; only an element is kept, since the caller reports
  // its name and text.
  if (e->node && static_cast<xmlNodePtr>(e->node)->type == XML_ELEMENT_NODE)
    p->no = static_cast<xmlNodePtr>(e->node);
}

// libxml2 writes names as "{namespace}vNF" and ends messages with a newline; this leaves "vNF" and
// no trailing blanks.
std::string Limpa(std::string s) {
  const std::string ns = std::string("{") + kNfeNs + "}";
  for (size_t p; (p = s.find(ns)) != std::string::npos;) s.erase(p, ns.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Schema Parse(const std::string& dir, const char* file) {
  const std::string path = dir + "/" + file;
  std::error_code ec;
  // The error_code overload makes a file system failure count as "not found" instead of throwing
  // another exception type.
  if (!std::filesystem::is_regular_file(path, ec)) throw Error("Schema " + path + " não encontrado.");
  Primeiro erro;
  xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt(path.c_str());
  if (!pc) throw Error("Schema " + path + " não pôde ser aberto.");
  xmlSchemaSetParserStructuredErrors(pc, Guardar, &erro);
  Schema s(xmlSchemaParse(pc));
  // Freed before the result is tested, so the throw below cannot leak it. The message is already
  // copied into erro.
  xmlSchemaFreeParserCtxt(pc);
  if (!s) throw Error("Schema " + path + " inválido ou ausente: " + Limpa(erro.mensagem));
  return s;
}

// Position of `no` among the elements of its local name, in document order.
size_t Ocorrencia(const xmlNode* raiz, const xmlNode* no, size_t* antes) {
  // Tested before counting, so `no` itself is left out: for the third of three equal elements, 2
  // is added to *antes. A return of 1 ends the walk at each level above, and 0 means `no` is not
  // in this subtree.
  if (raiz == no) return 1;
  if (raiz->type == XML_ELEMENT_NODE && xmlStrcmp(raiz->name, no->name) == 0) ++*antes;
  for (const xmlNode* c = raiz->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && Ocorrencia(c, no, antes)) return 1;
  return 0;
}

// True for an empty element as well, whose value is then reported as empty text.
bool SoTexto(const xmlNode* n) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return false;
  return true;
}

// The first fault of `doc` against `schema`; nothing when it is valid.
std::optional<ErroSchema> PrimeiraFalha(xmlSchemaPtr schema, const XmlDoc& doc) {
  Primeiro erro;
  xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(schema);
  if (!vc) throw Error("Falha ao criar o contexto de validação do schema.");
  xmlSchemaSetValidStructuredErrors(vc, Guardar, &erro);
  const int rc = xmlSchemaValidateDoc(vc, doc.get());
  xmlSchemaFreeValidCtxt(vc);
  // Zero means valid. A positive code is a fault in the document and -1 an internal failure; both
  // go on below, with a general message if the handler received none.
  if (rc == 0) return std::nullopt;

  ErroSchema e;
  e.mensagem = erro.mensagem.empty() ? "Documento recusado pelo schema." : Limpa(erro.mensagem);
  if (erro.no) {
    e.elemento = std::string(LocalName(erro.no));
    Ocorrencia(doc.root(), erro.no, &e.ocorrencia);
    if (SoTexto(erro.no)) e.valor = NodeText(erro.no);
  }
  return e;
}

}  // namespace

// A schema that was not loaded stays null, and Validar relies on that to report it as unknown.
struct SchemasNFe::Impl {
  Schema nfe, cancelamento, cce, inutilizacao;
  std::map<std::string, Schema> arquivos;  // CarregarArquivos's, by file name
};

SchemasNFe::SchemasNFe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
SchemasNFe::~SchemasNFe() = default;
SchemasNFe::SchemasNFe(SchemasNFe&&) noexcept = default;
SchemasNFe& SchemasNFe::operator=(SchemasNFe&&) noexcept = default;

SchemasNFe SchemasNFe::Carregar(const std::string& dir) {
  InitXml();
  // If one Parse throws, the schemas compiled so far are freed with impl and no half-loaded object
  // comes out.
  auto impl = std::make_unique<Impl>();
  impl->nfe = Parse(dir, "nfe_v4.00.xsd");
  impl->cancelamento = Parse(dir, "eventoCancNFe_v1.00.xsd");
  impl->cce = Parse(dir, "CCe_v1.00.xsd");
  impl->inutilizacao = Parse(dir, "inutNFe_v4.00.xsd");
  return SchemasNFe(std::move(impl));
}

// A root or event type without a schema gives an ErroSchema, not an exception, so callers handle
// it like any invalid document.
std::optional<ErroSchema> SchemasNFe::Validar(const XmlDoc& doc) const {
  const xmlNode* raiz = doc.root();
  const std::string_view nome = LocalName(raiz);
  xmlSchemaPtr schema = nullptr;
  if (nome == "NFe") {
    schema = impl_->nfe.get();
  } else if (nome == "inutNFe") {
    schema = impl_->inutilizacao.get();
  } else if (nome == "evento") {
    // Events share one root name, so tpEvento decides: 110111 takes the cancellation schema and
    // 110110 the CCe one.
    const std::string tipo = NodeText(FindChild(FindChild(raiz, "infEvento"), "tpEvento"));
    if (tipo == "110111") schema = impl_->cancelamento.get();
    if (tipo == "110110") schema = impl_->cce.get();
    if (!schema) return ErroSchema{"Evento sem schema conhecido: tpEvento '" + tipo + "'.", "", 0, {}};
  }
  if (!schema) return ErroSchema{"Documento sem schema conhecido: '" + std::string(nome) + "'.", "", 0, {}};
  return PrimeiraFalha(schema, doc);
}

SchemasNFe SchemasNFe::CarregarArquivos(const std::string& dir,
                                        const std::vector<std::string>& arquivos) {
  InitXml();
  auto impl = std::make_unique<Impl>();
  // The name is also the key, so ValidarCom must be given exactly the same string. A name listed
  // twice is compiled again and replaces the first.
  for (const std::string& a : arquivos) impl->arquivos[a] = Parse(dir, a.c_str());
  return SchemasNFe(std::move(impl));
}

std::optional<ErroSchema> SchemasNFe::ValidarCom(const XmlDoc& doc, const std::string& arquivo) const {
  auto it = impl_->arquivos.find(arquivo);
  if (it == impl_->arquivos.end()) return ErroSchema{"Schema não carregado: '" + arquivo + "'.", "", 0, {}};
  return PrimeiraFalha(it->second.get(), doc);
}

}  // namespace nfe
