// Fuzz target of the canonical form used for signatures: for every element
// of any document the parser accepts, CanonicalXml gives exactly what
// libxml2's own C14N gives for the same subtree (or both fail).
#include <libxml/c14n.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace {

int InSubtree(void* top, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* n = node->type == XML_NAMESPACE_DECL ? parent : node;
  for (; n != nullptr; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}

int Append(void* out, const char* buf, int len) {
  static_cast<std::string*>(out)->append(buf, static_cast<size_t>(len));
  return len;
}

bool Reference(xmlNodePtr element, std::string* out) {
  xmlOutputBufferPtr buf = xmlOutputBufferCreateIO(Append, nullptr, out, nullptr);
  int rc = xmlC14NExecute(element->doc, InSubtree, element, XML_C14N_1_0, nullptr, 0, buf);
  xmlOutputBufferClose(buf);
  return rc >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nfe::XmlDoc doc;
  try {
    doc = nfe::ParseXml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nfe::Error&) {
    return 0;
  }
  int budget = 64;
  for (xmlNodePtr e : nfe::FindAll(doc.root(), "descendant-or-self::*")) {
    if (--budget < 0) break;
    std::string expected;
    bool ok = Reference(e, &expected);
    std::string got;
    try {
      got = nfe::CanonicalXml(e);
    } catch (const nfe::Error&) {
      if (ok) __builtin_trap();
      continue;
    }
    if (!ok || got != expected) __builtin_trap();
  }
  return 0;
}
