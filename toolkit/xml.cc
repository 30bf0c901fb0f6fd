/*
 * Keeps libxml2 trees behind an owning XmlDoc and hands out borrowed node pointers, turning
 * libxml2 failures into Error. Text enters through ParseXml, is queried either by XPath, which
 * always passes through FindAll, or by direct walks that match with NameIs, and leaves through
 * Save or LibxmlCanonical. Both of those writers collect their bytes in a std::string through the
 * AppendToString callback, and the string is complete only once the libxml2 writer has been
 * closed. libxml2 contexts, buffers and strings are released by hand, so the order of the release
 * calls and the throws matters.
 */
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

// libxml2 messages usually end in a newline, which would otherwise separate the text from the line
// number ParseXml appends: "mismatch\n" becomes "mismatch (linha 2)".
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Structured error handler that discards: errors are read from the contexts.
void IgnoreError(void*, xmlErrorPtr) {}

// Write callback for both the serializer and C14N; `context` is the destination string. Returning
// `len` reports the whole chunk as written, while a negative value would signal an output error.
int AppendToString(void* context, const char* buffer, int len) {
  static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(len));
  return len;
}

std::string Save(const xmlNode* node) {
  std::string out;
  xmlSaveCtxtPtr ctxt = xmlSaveToIO(AppendToString, nullptr, &out, "UTF-8", XML_SAVE_NO_DECL);
  if (ctxt == nullptr) throw Error("Falha ao serializar XML");
  long rc = xmlSaveTree(ctxt, const_cast<xmlNodePtr>(node));
  // Closing flushes what is still buffered into `out`, so it has to come before `out` is returned.
  // It also comes before the test of `rc`, so that the context is freed when saving fails.
  xmlSaveClose(ctxt);
  if (rc < 0) throw Error("Falha ao serializar XML");
  return out;
}

// Compares the namespace by its URI, never by prefix. A null `ns` accepts any namespace or none;
// when one is given, an element without a namespace does not match.
bool NameIs(const xmlNode* n, std::string_view local_name, const char* ns) {
  if (n->type != XML_ELEMENT_NODE) return false;
  if (local_name != reinterpret_cast<const char*>(n->name)) return false;
  if (ns == nullptr) return true;
  return n->ns != nullptr && n->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0;
}

// Pre-order: an element is tested before its descendants, and those before its next sibling. In
// <a><b><x/></b><x/></a> a search for x from a returns the one inside b. Recursion goes one level
// deeper per level of nesting.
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
  // Threads that arrive during the first call wait here until initialisation has finished.
  std::call_once(once, [] { xmlInitParser(); });
}

XmlDoc::~XmlDoc() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

XmlDoc& XmlDoc::operator=(XmlDoc&& other) noexcept {
  // Without this test a self-move would free the document and leave the object empty.
  if (this != &other) {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

xmlDocPtr XmlDoc::release() {
  xmlDocPtr d = doc_;
  // Clearing the pointer keeps the destructor from freeing a document the caller now owns.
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
  // The parser takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    xmlFreeParserCtxt(ctxt);
    throw Error("XML inválido: texto grande demais");
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, options);
  std::string message;
  // The error belongs to the parser context, so its text and line are copied into `message` before
  // the context is freed.
  if (doc == nullptr || !ctxt->wellFormed) {
    xmlErrorPtr err = xmlCtxtGetLastError(ctxt);
    message =
        err != nullptr && err->message != nullptr ? TrimEnd(err->message) : "documento malformado";
    if (err != nullptr && err->line > 0) message += " (linha " + std::to_string(err->line) + ")";
  }
  xmlFreeParserCtxt(ctxt);
  // Ownership is taken before the checks that follow, so each throw from here on also frees the
  // tree.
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
  // Saving starts at the root element, so comments and processing instructions beside it are left
  // out.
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
  // A root already holds the declarations it uses, and a detached node has no ancestors to take
  // any from, so neither needs the copy.
  return Save(node);
}

XmlDoc DocFromNode(const xmlNode* node) {
  InitXml();
  if (node == nullptr) throw Error("Falha ao copiar XML: nó nulo");
  XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  if (!doc) throw Error("Falha ao copiar XML: memória insuficiente");
  // The last argument, 1, asks for a recursive copy with attributes and namespaces. The copy is
  // made for the new document but not linked to it until xmlDocSetRootElement, after which freeing
  // the document frees the copy too.
  xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNodePtr>(node), doc.get(), 1);
  if (copy == nullptr) throw Error("Falha ao copiar XML: memória insuficiente");
  xmlDocSetRootElement(doc.get(), copy);
  return doc;
}

XmlDoc CopyDoc(const XmlDoc& doc) {
  // An empty XmlDoc copies to an empty one, so a null result from xmlCopyDoc below can only mean
  // failure.
  if (!doc) return XmlDoc();
  XmlDoc copy(xmlCopyDoc(doc.get(), 1));
  if (!copy) throw Error("Falha ao copiar XML: memória insuficiente");
  return copy;
}

// A null context, or a node without a document, gives an empty list, as does an expression whose
// result is not a node set: "count(nfe:det)" is valid but yields no nodes.
std::vector<xmlNodePtr> FindAll(const xmlNode* context, const std::string& xpath) {
  std::vector<xmlNodePtr> out;
  if (context == nullptr || context->doc == nullptr) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(context->doc);
  if (ctx == nullptr) throw Error("Falha no XPath: memória insuficiente");
  ctx->error = IgnoreError;
  xmlXPathRegisterNs(ctx, BAD_CAST "nfe", BAD_CAST kNfeNs);
  xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST kDsigNs);
  // A new XPath context has no current node; relative paths such as "nfe:det" depend on this
  // assignment.
  ctx->node = const_cast<xmlNodePtr>(context);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
  // The result object does not need the context, so freeing it here covers the throw below as
  // well.
  xmlXPathFreeContext(ctx);
  if (res == nullptr) throw Error("Expressão XPath inválida: " + xpath);
  if (res->type == XPATH_NODESET && res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) out.push_back(res->nodesetval->nodeTab[i]);
  }
  // This frees the result object and its table; the elements pointed to remain in the document.
  xmlXPathFreeObject(res);
  return out;
}

// Evaluates the whole expression and keeps the first node, so a broad path costs as much here as
// in FindAll.
xmlNodePtr FindFirst(const xmlNode* context, const std::string& xpath) {
  std::vector<xmlNodePtr> all = FindAll(context, xpath);
  return all.empty() ? nullptr : all.front();
}

// The context is the root element, not the document: for an NFe root, "nfe:infNFe" finds its child
// but "nfe:NFe" finds nothing. An empty document gives null without evaluating the expression.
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
  // libxml2 returns a newly allocated string with references already decoded; it must be released
  // with xmlFree once copied.
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return "";
  std::string s(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return s;
}

// Keeps absent apart from empty: no match gives nullopt, while a match on <x/> gives "".
std::optional<std::string> TextAt(const xmlNode* context, const std::string& xpath) {
  xmlNodePtr n = FindFirst(context, xpath);
  if (n == nullptr) return std::nullopt;
  return NodeText(n);
}

std::optional<std::string> Attribute(const xmlNode* node, const char* name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return std::nullopt;
  // A prefixed attribute of the same local name is not matched. The value is an allocated copy,
  // freed below.
  xmlChar* v = xmlGetNoNsProp(node, BAD_CAST name);
  if (v == nullptr) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// The view points into the node's own name, so it must not be kept after the node is freed.
std::string_view LocalName(const xmlNode* node) {
  if (node == nullptr || node->name == nullptr) return {};
  return reinterpret_cast<const char*>(node->name);
}

xmlNodePtr AddChild(xmlNodePtr parent, const char* name, const std::string* text) {
  if (parent == nullptr) throw Error("Falha ao montar XML: elemento pai nulo");
  // xmlNewTextChild takes the text literally and leaves escaping to the serializer; xmlNewChild
  // would read an "&" in it as the start of an entity reference.
  xmlNodePtr n = xmlNewTextChild(parent, parent->ns, BAD_CAST name,
                                 text != nullptr ? BAD_CAST text->c_str() : nullptr);
  if (n == nullptr) throw Error("Falha ao montar XML: memória insuficiente");
  return n;
}

xmlNodePtr AddChildText(xmlNodePtr parent, const char* name, const std::string& text) {
  return AddChild(parent, name, &text);
}

// Canonical XML (inclusive C14N 1.0) of one element.

namespace {

// Visibility callback for xmlC14NExecute: 1 keeps a node, 0 leaves it out. With infNFe as `top`,
// natOp climbs through ide to infNFe and is kept, while the enclosing NFe climbs to the document
// and is not.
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
  // The close flushes the remaining bytes into `out`, so its result counts as much as `rc`.
  int closed = xmlOutputBufferClose(buf);
  // The handler is restored before the throw, so the thread gets its own handler back on failure
  // too.
  xmlSetStructuredErrorFunc(saved_context, saved_handler);
  if (rc < 0 || closed < 0) throw Error("Falha na canonicalização do XML");
  return out;
}

}  // namespace

std::string CanonicalXml(const xmlNode* element) {
  if (element == nullptr || element->type != XML_ELEMENT_NODE || element->doc == nullptr) {
    throw Error("Falha na canonicalização do XML: elemento nulo");
  }
  return LibxmlCanonical(element);
}

void RemoveNode(xmlNodePtr node) {
  if (node == nullptr) return;
  // xmlFreeNode does not detach the node, so without the unlink its parent and siblings would
  // still point at freed memory. Pointers to the node or anything below it are invalid afterwards.
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

}  // namespace nfe
