// XML documents of the NF-e toolkit: a small RAII layer over libxml2.
//
// XmlDoc owns one libxml2 document (xmlDocPtr) and frees it when destroyed.
// It moves but never copies; use CopyDoc / DocFromNode for a deep copy.
// Nodes returned by the lookups below are borrowed: they belong to the
// document and stay valid only while it lives and the node is not removed.
//
// Parsing is safe for untrusted input: no network access, no entity
// substitution, no external DTD or entity loading (so no XXE), and a document
// that declares a DTD is refused.
//
// Thread-safety: libxml2's global state is initialised once (xmlInitParser,
// done by every entry point here through InitXml). After that, different
// documents may be used from different threads at the same time; one
// document must not be used by two threads at once without outside locking.
#ifndef NFE_TOOLKIT_XML_H_
#define NFE_TOOLKIT_XML_H_

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nfe {

// Namespace of the NF-e 4.00 schemas (bound to the XPath prefix "nfe").
inline constexpr const char kNfeNs[] = "http://www.portalfiscal.inf.br/nfe";
// Namespace of XML signatures (bound to the XPath prefix "ds").
inline constexpr const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";

// Initialises libxml2 once for the process; safe to call from any thread,
// any number of times.
void InitXml();

class XmlDoc {
 public:
  XmlDoc() = default;
  explicit XmlDoc(xmlDocPtr doc) : doc_(doc) {}  // takes ownership
  ~XmlDoc();
  XmlDoc(XmlDoc&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  XmlDoc& operator=(XmlDoc&& other) noexcept;
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  xmlDocPtr get() const { return doc_; }
  xmlNodePtr root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }
  explicit operator bool() const { return doc_ != nullptr; }
  // Gives up ownership; the caller frees the result with xmlFreeDoc.
  xmlDocPtr release();

 private:
  xmlDocPtr doc_ = nullptr;
};

// Parses XML text (UTF-8 unless it declares otherwise). Throws nfe::Error
// carrying libxml2's message when the text is not well-formed or has no root.
XmlDoc ParseXml(std::string_view text);

// The document's root element as UTF-8 text, without an XML declaration and
// without added indentation or line breaks.
std::string SerializeXml(const XmlDoc& doc);
// One element (with everything it holds) as UTF-8 text, same form. The
// namespaces it uses stay declared on it.
std::string SerializeNode(const xmlNode* node);

// A new document holding a deep copy of `node` as its root element, with the
// namespace declarations it needs.
XmlDoc DocFromNode(const xmlNode* node);
XmlDoc CopyDoc(const XmlDoc& doc);

// XPath lookups. The expression may use the prefixes "nfe" (kNfeNs) and "ds"
// (kDsigNs); it is evaluated with `context` as the context node (relative
// paths start there; "//" searches the whole document). An invalid expression
// throws nfe::Error.
xmlNodePtr FindFirst(const XmlDoc& doc, const std::string& xpath);
xmlNodePtr FindFirst(const xmlNode* context, const std::string& xpath);
std::vector<xmlNodePtr> FindAll(const xmlNode* context, const std::string& xpath);

// Depth-first search of the elements below `node` (not `node` itself) by
// local name, whatever their namespace; `ns` restricts the match to one
// namespace when given.
xmlNodePtr FindDescendant(const xmlNode* node, std::string_view local_name,
                          const char* ns = nullptr);
// First element child of `node` with that local name (and namespace, when given).
xmlNodePtr FindChild(const xmlNode* node, std::string_view local_name, const char* ns = nullptr);

// Text content of an element (all text below it, concatenated); "" for null.
std::string NodeText(const xmlNode* node);
// Text of the first element found by FindFirst(context, xpath); nullopt when none.
std::optional<std::string> TextAt(const xmlNode* context, const std::string& xpath);
// Value of an attribute without namespace; nullopt when absent or node is null.
std::optional<std::string> Attribute(const xmlNode* node, const char* name);

// Local name of an element ("" for null).
std::string_view LocalName(const xmlNode* node);

// The canonical form (inclusive C14N 1.0, without comments) of `element` with
// everything below it, as a same-document reference "#Id" to it selects it for
// an XML signature: the namespaces in scope at the element are declared on it.
// Computed by libxml2's C14N over the element's subtree.
std::string CanonicalXml(const xmlNode* element);

// Building helpers: a new child element in the parent's namespace (or none),
// with optional text (escaped as needed). Returns the new element.
xmlNodePtr AddChild(xmlNodePtr parent, const char* name, const std::string* text = nullptr);
xmlNodePtr AddChildText(xmlNodePtr parent, const char* name, const std::string& text);
// Unlinks and frees a node with everything below it.
void RemoveNode(xmlNodePtr node);

}  // namespace nfe

#endif  // NFE_TOOLKIT_XML_H_
