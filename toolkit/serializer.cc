/*
 * Turns the notes of a data source into NF-e XML text and, where a tree is wanted, parses that
 * text. The text path is the only one that writes a note, so the tree methods cannot differ from
 * it in content. For each note the access key and the emitter's municipality code are worked out
 * first, then one writer over one string receives the groups of infNFe in a fixed order. The
 * technical-responsible block takes a detour: an overridable method builds it as a tree or text,
 * and its nodes are then copied into the note as canonical text.
 */
#include "toolkit/serializer.h"

#include <libxml/tree.h>

#include <vector>

#include "toolkit/error.h"
#include "toolkit/serializer_grupos.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml_canonico.h"

namespace nfe {
namespace {

using serializacao::Escritor;
using serializacao::Node;

// A block written by a replaceable writer, into the document's namespace:
// elements under their local names (the default namespace they inherit),
// attributes without namespace, text; comments and processing instructions
// are left out.
void WriteBlock(EscritorCanonico& w, const xmlNode* element) {
  // Two passes over the attributes: the values are all copied first, so the vector no longer
  // grows, and its strings no longer move, while attrs is built from them.
  std::vector<std::string> values;
  std::vector<EscritorCanonico::Atributo> attrs;
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    // libxml2 hands back an allocated copy that must be released with xmlFree; a null result
    // counts as an empty value.
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    values.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  // Both passes walk the same list in the same order, so values[i] belongs to the attribute at
  // hand.
  size_t i = 0;
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    attrs.emplace_back(reinterpret_cast<const char*>(a->name), values[i++]);
  }
  w.Open(reinterpret_cast<const char*>(element->name), attrs);
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      WriteBlock(w, c);
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
               c->content != nullptr) {
      w.Text(reinterpret_cast<const char*>(c->content));
    }
  }
  w.Close();
}

// infRespTec: written when the technical responsible has a CNPJ (the
// layout's block is optional, and incomplete without one), by the
// replaceable writer.
void WriteInfRespTec(SerializacaoNFe& s, Escritor& w, Node inf, const NotaFiscal& nota) {
  const auto& rt = nota.responsavel_tecnico();
  if (!rt || rt->cnpj.empty()) return;
  auto written = s.SerializarResponsavelTecnico(*rt, "infRespTec", false);
  // The call asks for a tree, but an override may still answer with text; both forms are accepted
  // and brought to a tree here.
  XmlDoc block = std::holds_alternative<XmlDoc>(written)
                     ? std::move(std::get<XmlDoc>(written))
                     : ParseXml(std::get<std::string>(written));
  // The block gets its own writer and string, so the note's writer sees one finished piece: Raw
  // closes whatever is open below infNFe and appends it.
  std::string text;
  EscritorCanonico block_writer(text);
  WriteBlock(block_writer, block.root());
  w.Raw(inf, text);
}

}  // namespace

// A so_contingencia that is set, even to an empty string, makes WriteIde add dhCont and xJust;
// only nullopt leaves them out.
SerializacaoNFe::SerializacaoNFe(FonteDados& fonte, bool homologacao,
                                 std::optional<std::string> so_contingencia,
                                 const TabelaMunicipios& municipios)
    : fonte_(fonte),
      homologacao_(homologacao),
      so_contingencia_(std::move(so_contingencia)),
      municipios_(municipios) {}

std::string SerializacaoNFe::ExportarTexto() {
  // These pointers own nothing; they refer to objects reached through entidades, which must stay
  // in scope until the last note is written.
  std::vector<const NotaFiscal*> notas;
  auto entidades = fonte_.Listar("NotaFiscal");
  for (const auto& e : entidades) {
    if (auto* n = dynamic_cast<const NotaFiscal*>(e.get())) notas.push_back(n);
  }
  if (notas.empty()) throw Error("Nenhuma NF-e na fonte de dados para serializar");
  std::string result;
  if (notas.size() == 1) {
    result = SerializarNotaTexto(*notas.front());
  } else {
    result = "<lote xmlns=\"" + std::string(kNfeNs) + "\">";
    for (const NotaFiscal* n : notas) result += SerializarNotaTexto(*n);
    result += "</lote>";
  }
  // Clearing comes last, so an exception from any note leaves the source filled.
  fonte_.Limpar();
  return result;
}

XmlDoc SerializacaoNFe::ExportarLote() { return ParseXml(ExportarTexto()); }

XmlDoc SerializacaoNFe::SerializarNota(const NotaFiscal& nota) {
  return ParseXml(SerializarNotaTexto(nota));
}

std::variant<XmlDoc, std::string> SerializacaoNFe::EscreverResponsavelTecnico(
    const ResponsavelTecnico& dados, const std::string& tag, bool como_texto,
    size_t largura_id_csrt) {
  InitXml();
  XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST tag.c_str(), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  auto add = [&](const char* name, const std::string& text) {
    // xmlNewTextChild escapes characters such as & and <, where xmlNewChild would read the value
    // as markup with entity references.
    xmlNewTextChild(root, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  };
  add("CNPJ", dados.cnpj);
  add("xContato", dados.xContato);
  add("email", dados.email);
  add("fone", dados.fone);
  if (dados.idCSRT && !dados.idCSRT->empty()) {
    add("idCSRT", PreencherZeros(*dados.idCSRT, largura_id_csrt));
  }
  if (dados.hashCSRT && !dados.hashCSRT->empty()) add("hashCSRT", *dados.hashCSRT);
  if (!como_texto) return doc;
  xmlBufferPtr buf = xmlBufferCreate();
  // Dumping the root node rather than the document is what leaves the XML declaration out; the
  // last argument turns indentation on.
  xmlNodeDump(buf, doc.get(), doc.root(), 0, 1);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                   static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return text;
}

std::variant<XmlDoc, std::string> SerializacaoNFe::SerializarResponsavelTecnico(
    const ResponsavelTecnico& dados, const std::string& tag, bool como_texto) {
  return EscreverResponsavelTecnico(dados, tag, como_texto);
}

std::string SerializacaoNFe::SerializarNotaTexto(const NotaFiscal& nota) {
  const std::string chave = nota.chave_acesso();  // validates every key component
  // Holds references to this serializer's members, so it must not outlive the call.
  const serializacao::Contexto ctx{homologacao_, so_contingencia_, versao_processo_, municipios_};
  // Resolved once because ide and emit both write this code; a failed lookup also stops the work
  // before any text exists.
  const std::string cmun_fg = serializacao::CodigoMunicipioEmitente(nota, ctx);

  std::string out;
  // Only saves reallocations; a longer note still grows the string.
  out.reserve(16384);
  Escritor w(out);
  // infNFe repeats the namespace it inherits, as the canonical form of a
  // "#Id" reference to it declares it: its bytes are then that form.
  Node root = w.El(Node{}, "NFe", {}, kNfeNs);
  Node inf = w.El(root, "infNFe", {{"versao", "4.00"}, {"Id", "NFe" + chave}}, kNfeNs);
  serializacao::WriteIde(w, inf, nota, chave, cmun_fg, ctx);
  serializacao::WriteEmit(w, inf, nota, cmun_fg);
  serializacao::WriteDest(w, inf, nota, ctx);
  const bool nfce = nota.ide().mod == "65";
  size_t n = 0;
  for (const Item& item : nota.itens()) serializacao::WriteDet(w, inf, item, ++n, nfce);
  serializacao::WriteTotal(w, inf, nota.totais());
  serializacao::WriteTransp(w, inf, nota);
  serializacao::WritePag(w, inf, nota);
  serializacao::WriteInfIntermed(w, inf, nota);
  WriteInfRespTec(*this, w, inf, nota);
  // Closes infNFe and NFe, which are still open here; without it the text would lack its end tags.
  w.End();
  return out;
}

}  // namespace nfe
