#include "toolkit/xml.h"

#include <libxml/c14n.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "toolkit/error.h"

namespace nfe {

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Structured error handler that discards: errors are read from the contexts.
void IgnoreError(void*, xmlErrorPtr) {}

int AppendToString(void* context, const char* buffer, int len) {
  static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(len));
  return len;
}

std::string Save(const xmlNode* node) {
  std::string out;
  xmlSaveCtxtPtr ctxt = xmlSaveToIO(AppendToString, nullptr, &out, "UTF-8", XML_SAVE_NO_DECL);
  if (ctxt == nullptr) throw Error("Falha ao serializar XML");
  long rc = xmlSaveTree(ctxt, const_cast<xmlNodePtr>(node));
  xmlSaveClose(ctxt);
  if (rc < 0) throw Error("Falha ao serializar XML");
  return out;
}

bool NameIs(const xmlNode* n, std::string_view local_name, const char* ns) {
  if (n->type != XML_ELEMENT_NODE) return false;
  if (local_name != reinterpret_cast<const char*>(n->name)) return false;
  if (ns == nullptr) return true;
  return n->ns != nullptr && n->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0;
}

xmlNodePtr Search(const xmlNode* node, std::string_view local_name, const char* ns) {
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (NameIs(c, local_name, ns)) return c;
    if (xmlNodePtr found = Search(c, local_name, ns)) return found;
  }
  return nullptr;
}

}  // namespace

void InitXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

XmlDoc::~XmlDoc() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

XmlDoc& XmlDoc::operator=(XmlDoc&& other) noexcept {
  if (this != &other) {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

xmlDocPtr XmlDoc::release() {
  xmlDocPtr d = doc_;
  doc_ = nullptr;
  return d;
}

XmlDoc ParseXml(std::string_view text) {
  InitXml();
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw Error("XML inválido: memória insuficiente");
  // No network, no entity substitution, no external DTD loading or
  // validation: nothing outside the text can be reached while parsing.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    xmlFreeParserCtxt(ctxt);
    throw Error("XML inválido: texto grande demais");
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, options);
  std::string message;
  if (doc == nullptr || !ctxt->wellFormed) {
    xmlErrorPtr err = xmlCtxtGetLastError(ctxt);
    message =
        err != nullptr && err->message != nullptr ? Trim(err->message) : "documento malformado";
    if (err != nullptr && err->line > 0) message += " (linha " + std::to_string(err->line) + ")";
  }
  xmlFreeParserCtxt(ctxt);
  XmlDoc result(doc);
  if (!message.empty()) throw Error("XML inválido: " + message);
  if (result.root() == nullptr) throw Error("XML inválido: documento sem elemento raiz");
  // A document type declaration has no place in NF-e messages; refusing it
  // keeps entity declarations (and their expansion) out altogether.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw Error("XML inválido: declaração de tipo de documento (DOCTYPE) não é permitida");
  }
  return result;
}

std::string SerializeXml(const XmlDoc& doc) {
  if (doc.root() == nullptr) throw Error("Falha ao serializar XML: documento vazio");
  return Save(doc.root());
}

std::string SerializeNode(const xmlNode* node) {
  if (node == nullptr) throw Error("Falha ao serializar XML: nó nulo");
  // A node below the root may use namespaces declared above it; a copy in a
  // document of its own carries those declarations.
  if (node->parent != nullptr && node->parent->type != XML_DOCUMENT_NODE) {
    XmlDoc copy = DocFromNode(node);
    return Save(copy.root());
  }
  return Save(node);
}

XmlDoc DocFromNode(const xmlNode* node) {
  InitXml();
  if (node == nullptr) throw Error("Falha ao copiar XML: nó nulo");
  XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  if (!doc) throw Error("Falha ao copiar XML: memória insuficiente");
  xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNodePtr>(node), doc.get(), 1);
  if (copy == nullptr) throw Error("Falha ao copiar XML: memória insuficiente");
  xmlDocSetRootElement(doc.get(), copy);
  return doc;
}

XmlDoc CopyDoc(const XmlDoc& doc) {
  if (!doc) return XmlDoc();
  XmlDoc copy(xmlCopyDoc(doc.get(), 1));
  if (!copy) throw Error("Falha ao copiar XML: memória insuficiente");
  return copy;
}

std::vector<xmlNodePtr> FindAll(const xmlNode* context, const std::string& xpath) {
  std::vector<xmlNodePtr> out;
  if (context == nullptr || context->doc == nullptr) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(context->doc);
  if (ctx == nullptr) throw Error("Falha no XPath: memória insuficiente");
  ctx->error = IgnoreError;
  xmlXPathRegisterNs(ctx, BAD_CAST "nfe", BAD_CAST kNfeNs);
  xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST kDsigNs);
  ctx->node = const_cast<xmlNodePtr>(context);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
  xmlXPathFreeContext(ctx);
  if (res == nullptr) throw Error("Expressão XPath inválida: " + xpath);
  if (res->type == XPATH_NODESET && res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) out.push_back(res->nodesetval->nodeTab[i]);
  }
  xmlXPathFreeObject(res);
  return out;
}

xmlNodePtr FindFirst(const xmlNode* context, const std::string& xpath) {
  std::vector<xmlNodePtr> all = FindAll(context, xpath);
  return all.empty() ? nullptr : all.front();
}

xmlNodePtr FindFirst(const XmlDoc& doc, const std::string& xpath) {
  xmlNodePtr root = doc.root();
  return root == nullptr ? nullptr : FindFirst(root, xpath);
}

xmlNodePtr FindDescendant(const xmlNode* node, std::string_view local_name, const char* ns) {
  return node == nullptr ? nullptr : Search(node, local_name, ns);
}

xmlNodePtr FindChild(const xmlNode* node, std::string_view local_name, const char* ns) {
  if (node == nullptr) return nullptr;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (NameIs(c, local_name, ns)) return c;
  }
  return nullptr;
}

std::string NodeText(const xmlNode* node) {
  if (node == nullptr) return "";
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return "";
  std::string s(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return s;
}

std::optional<std::string> TextAt(const xmlNode* context, const std::string& xpath) {
  xmlNodePtr n = FindFirst(context, xpath);
  if (n == nullptr) return std::nullopt;
  return NodeText(n);
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return std::nullopt;
  xmlChar* v = xmlGetNoNsProp(node, BAD_CAST name);
  if (v == nullptr) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

std::string_view LocalName(const xmlNode* node) {
  if (node == nullptr || node->name == nullptr) return {};
  return reinterpret_cast<const char*>(node->name);
}

xmlNodePtr AddChild(xmlNodePtr parent, const char* name, const std::string* text) {
  if (parent == nullptr) throw Error("Falha ao montar XML: elemento pai nulo");
  xmlNodePtr n = xmlNewTextChild(parent, parent->ns, BAD_CAST name,
                                 text != nullptr ? BAD_CAST text->c_str() : nullptr);
  if (n == nullptr) throw Error("Falha ao montar XML: memória insuficiente");
  return n;
}

xmlNodePtr AddChildText(xmlNodePtr parent, const char* name, const std::string& text) {
  return AddChild(parent, name, &text);
}

// ---- Canonical XML -----------------------------------------------------------

namespace {

// Thrown inside the fast path when the tree holds something it leaves to
// libxml2.
struct NotSimple {};

const char* Str(const xmlChar* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

constexpr char kXmlNs[] = "http://www.w3.org/XML/1998/namespace";

bool AbsoluteUri(const xmlChar* href) {
  xmlURIPtr uri = xmlParseURI(reinterpret_cast<const char*>(href));
  bool absolute = uri != nullptr && uri->scheme != nullptr && uri->scheme[0] != '\0';
  if (uri != nullptr) xmlFreeURI(uri);
  return absolute;
}

// libxml2's C14N refuses a document in which any namespace name is not an
// absolute URI; the fast path leaves such documents to it.
bool NamespacesAbsolute(const xmlNode* node) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->href != nullptr && ns->href[0] != '\0' && !AbsoluteUri(ns->href)) return false;
    }
    if (!NamespacesAbsolute(node->children)) return false;
  }
  return true;
}

class Canonicalizer {
 public:
  explicit Canonicalizer(std::string& out) : out_(out) {}

  void Run(const xmlNode* top) {
    // The namespaces in scope at the apex, nearest declaration first; and no
    // xml:* attribute above it (those would be inherited onto the apex).
    std::vector<Ns> in_scope;
    for (const xmlNode* e = top; e != nullptr && e->type == XML_ELEMENT_NODE; e = e->parent) {
      for (const xmlNs* ns = e->nsDef; ns != nullptr; ns = ns->next) {
        bool seen = false;
        for (const Ns& n : in_scope) seen = seen || std::strcmp(n.prefix, Str(ns->prefix)) == 0;
        if (!seen) in_scope.push_back({Str(ns->prefix), Str(ns->href)});
      }
      if (e != top) {
        for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
          if (a->ns != nullptr && std::strcmp(Str(a->ns->href), kXmlNs) == 0) throw NotSimple();
        }
      }
    }
    // Scope stack: bindings of the elements being written, innermost last.
    scope_ = in_scope;
    std::reverse(scope_.begin(), scope_.end());
    std::vector<Ns> decls;
    for (const Ns& n : in_scope) {
      if (n.prefix[0] == '\0' && n.href[0] == '\0') continue;  // no default namespace
      if (std::strcmp(n.prefix, "xml") == 0) continue;
      decls.push_back(n);
    }
    Element(top, decls, true);
  }

 private:
  struct Ns {
    const char* prefix;  // "" for the default namespace
    const char* href;
  };

  const char* Lookup(const char* prefix) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (std::strcmp(it->prefix, prefix) == 0) return it->href;
    }
    return std::strcmp(prefix, "xml") == 0 ? kXmlNs : "";
  }

  // Escapes per the canonical form: text escapes & < > and CR; attribute
  // values escape & < " TAB LF and CR.
  void Text(const char* s, bool attribute) {
    const char* run = s;
    for (; *s != '\0'; ++s) {
      const char* rep = nullptr;
      switch (*s) {
        case '&':
          rep = "&amp;";
          break;
        case '<':
          rep = "&lt;";
          break;
        case '\r':
          rep = "&#xD;";
          break;
        case '>':
          rep = attribute ? nullptr : "&gt;";
          break;
        case '"':
          rep = attribute ? "&quot;" : nullptr;
          break;
        case '\t':
          rep = attribute ? "&#x9;" : nullptr;
          break;
        case '\n':
          rep = attribute ? "&#xA;" : nullptr;
          break;
        default:
          break;
      }
      if (rep != nullptr) {
        out_.append(run, static_cast<size_t>(s - run));
        out_ += rep;
        run = s + 1;
      }
    }
    out_.append(run, static_cast<size_t>(s - run));
  }

  void QName(const xmlNs* ns, const xmlChar* name) {
    if (ns != nullptr && ns->prefix != nullptr) {
      out_ += Str(ns->prefix);
      out_ += ':';
    }
    out_ += Str(name);
  }

  // The namespace of the element or attribute must be the one in scope for
  // its prefix; otherwise the tree is not one the fast path can trust.
  void CheckBound(const xmlNs* ns) const {
    if (ns == nullptr) {
      return;
    }
    if (std::strcmp(Lookup(Str(ns->prefix)), Str(ns->href)) != 0) throw NotSimple();
  }

  void Element(const xmlNode* e, std::vector<Ns>& decls, bool apex) {
    const size_t mark = scope_.size();
    if (!apex) {
      for (const xmlNs* ns = e->nsDef; ns != nullptr; ns = ns->next) {
        const char* prefix = Str(ns->prefix);
        const char* href = Str(ns->href);
        if (prefix[0] != '\0' && href[0] == '\0') throw NotSimple();  // prefix undeclaration
        if (std::strcmp(Lookup(prefix), href) != 0) decls.push_back({prefix, href});
        scope_.push_back({prefix, href});
      }
    }
    CheckBound(e->ns);
    if (e->ns == nullptr && Lookup("")[0] != '\0') throw NotSimple();
    out_ += '<';
    QName(e->ns, e->name);
    std::sort(decls.begin(), decls.end(),
              [](const Ns& a, const Ns& b) { return std::strcmp(a.prefix, b.prefix) < 0; });
    for (const Ns& n : decls) {
      out_ += n.prefix[0] == '\0' ? " xmlns" : " xmlns:";
      out_ += n.prefix;
      out_ += "=\"";
      Text(n.href, true);
      out_ += '"';
    }
    attrs_.clear();
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      CheckBound(a->ns);
      if (a->ns != nullptr && a->ns->prefix == nullptr) throw NotSimple();
      attrs_.push_back(a);
    }
    if (attrs_.size() > 1) {
      std::sort(attrs_.begin(), attrs_.end(), [](const xmlAttr* a, const xmlAttr* b) {
        int c = std::strcmp(a->ns != nullptr ? Str(a->ns->href) : "",
                            b->ns != nullptr ? Str(b->ns->href) : "");
        return c != 0 ? c < 0 : std::strcmp(Str(a->name), Str(b->name)) < 0;
      });
    }
    for (const xmlAttr* a : attrs_) {
      out_ += ' ';
      QName(a->ns, a->name);
      out_ += "=\"";
      for (const xmlNode* t = a->children; t != nullptr; t = t->next) {
        if (t->type != XML_TEXT_NODE) throw NotSimple();
        Text(Str(t->content), true);
      }
      out_ += '"';
    }
    out_ += '>';
    std::vector<Ns> child_decls;
    for (const xmlNode* c = e->children; c != nullptr; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE:
          child_decls.clear();
          Element(c, child_decls, false);
          break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          Text(Str(c->content), false);
          break;
        case XML_COMMENT_NODE:
          break;
        default:
          throw NotSimple();
      }
    }
    out_ += "</";
    QName(e->ns, e->name);
    out_ += '>';
    scope_.resize(mark);
  }

  std::string& out_;
  std::vector<Ns> scope_;
  std::vector<const xmlAttr*> attrs_;
};

int InSubtree(void* top, xmlNodePtr node, xmlNodePtr parent) {
  if (node == nullptr) return 0;
  // A namespace node is an xmlNs without a parent link; its element is `parent`.
  const xmlNode* n = node->type == XML_NAMESPACE_DECL ? parent : node;
  for (; n != nullptr; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}

std::string LibxmlCanonical(const xmlNode* element) {
  std::string out;
  xmlOutputBufferPtr buf = xmlOutputBufferCreateIO(AppendToString, nullptr, &out, nullptr);
  if (buf == nullptr) throw Error("Falha na canonicalização do XML: memória insuficiente");
  // libxml2 reports C14N faults through this thread's error handler: keep
  // them off standard error; the failure is the exception below.
  xmlStructuredErrorFunc saved_handler = xmlStructuredError;
  void* saved_context = xmlStructuredErrorContext;
  xmlSetStructuredErrorFunc(nullptr, IgnoreError);
  int rc = xmlC14NExecute(element->doc, InSubtree, const_cast<xmlNode*>(element), XML_C14N_1_0,
                          nullptr, 0, buf);
  int closed = xmlOutputBufferClose(buf);
  xmlSetStructuredErrorFunc(saved_context, saved_handler);
  if (rc < 0 || closed < 0) throw Error("Falha na canonicalização do XML");
  return out;
}

}  // namespace

std::string CanonicalXml(const xmlNode* element) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE || element->doc == nullptr) {
    throw Error("Falha na canonicalização do XML: elemento nulo");
  }
  std::string out;
  out.reserve(8192);
  try {
    if (!NamespacesAbsolute(xmlDocGetRootElement(element->doc))) throw NotSimple();
    Canonicalizer(out).Run(element);
    return out;
  } catch (const NotSimple&) {
    return LibxmlCanonical(element);
  }
}

void RemoveNode(xmlNodePtr node) {
  if (node == nullptr) return;
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

}  // namespace nfe
