/*
 * Turns each accepted form of reply into text and reads it with a single walk of the parsed tree.
 * The parse_sefaz_response overloads all end in read_reply_no_throw, which calls read_reply and
 * converts any exception into the failure form. No state is kept between calls.
 */
#include "core/nfe/service/resposta_sefaz.h"

#include <libxml/tree.h>

#include <array>
#include <exception>

#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {

namespace {

// All text below an element, or nullopt when there is none.
std::optional<std::string> element_text(const xmlNode* element) {
  std::string text = nfe::NodeText(element);
  if (text.empty()) return std::nullopt;
  return text;
}

// raw_xml stays empty here, which is what tells this form from a real reply that happens to carry
// status 999.
SefazReply failure_form(const std::string& error_text) {
  SefazReply reply;
  reply.cStat = "999";
  reply.xMotivo = "Erro no parser da resposta SEFAZ: " + error_text;
  reply.chNFe = "";
  reply.nProt = "";
  return reply;
}

SefazReply read_reply(std::string_view text, const std::optional<DocumentoEnviado>& enviado) {
  // The cleaned copy is used for parsing only; raw_xml is taken from the untouched text. The
  // pointers in found lead into doc, so doc must live until the fields are read.
  const std::string cleaned = nfe::RemoverCaracteresControle(text);
  const nfe::XmlDoc doc = nfe::ParseXml(cleaned);

  // The first element of each name in document order, in one iterative walk.
  static constexpr std::array<std::string_view, 4> kNames = {"cStat", "xMotivo", "chNFe", "nProt"};
  std::array<const xmlNode*, 4> found = {nullptr, nullptr, nullptr, nullptr};
  size_t missing = found.size();
  const xmlNode* node = doc.root();
  while (node != nullptr && missing > 0) {
    if (node->type == XML_ELEMENT_NODE) {
      const std::string_view name = nfe::LocalName(node);
      for (size_t i = 0; i < kNames.size(); ++i) {
        if (found[i] == nullptr && name == kNames[i]) {
          found[i] = node;
          --missing;
        }
      }
      // A matched element is descended into as well, so a wanted name nested inside another is
      // still found.
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    // With no child to visit, climb until an ancestor has a next sibling. The root's parent is the
    // document node, and reaching it ends the walk; no stack is needed, however deep the nesting.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == reinterpret_cast<const xmlNode*>(doc.get())) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  const auto field = [&](size_t i) -> std::optional<std::string> {
    return found[i] == nullptr ? std::optional<std::string>("") : element_text(found[i]);
  };

  SefazReply reply;
  reply.cStat = field(0);
  reply.xMotivo = field(1);
  // A null cStat compares unequal to "225". xMotivo is tested because it is dereferenced below.
  if (reply.cStat == "225" && enviado && reply.xMotivo) {
    reply.xMotivo = decifrar_erro_schema(*reply.xMotivo, *enviado);
  }
  reply.chNFe = field(2);
  reply.nProt = field(3);
  reply.raw_xml = std::string(text);
  return reply;
}

SefazReply read_reply_no_throw(std::string_view text, const std::optional<DocumentoEnviado>& enviado) {
  try {
    return read_reply(text, enviado);
  } catch (const std::exception& e) {
    return failure_form(e.what());
  } catch (...) {
    return failure_form("falha desconhecida");
  }
}

}  // namespace

SefazReply parse_sefaz_response(std::string_view resposta,
                                std::optional<DocumentoEnviado> enviado) {
  return read_reply_no_throw(resposta, enviado);
}

SefazReply parse_sefaz_response(const nfe::RespostaHttp& resposta,
                                std::optional<DocumentoEnviado> enviado) {
  return read_reply_no_throw(resposta.body, enviado);
}

SefazReply parse_sefaz_response(const nfe::XmlDoc& resposta,
                                std::optional<DocumentoEnviado> enviado) {
  std::string text;
  try {
    // Serializing happens before read_reply_no_throw is entered, so its exceptions have to be
    // caught here to keep the no-throw promise.
    text = nfe::SerializeXml(resposta);
  } catch (const std::exception& e) {
    return failure_form(e.what());
  } catch (...) {
    return failure_form("falha desconhecida");
  }
  return read_reply_no_throw(text, enviado);
}

SefazReply parse_sefaz_response(const nfe::ResultadoAutorizacao& resultado,
                                std::optional<DocumentoEnviado> enviado) {
  return parse_sefaz_response(resultado.resposta, std::move(enviado));
}

}  // namespace korvana::service
