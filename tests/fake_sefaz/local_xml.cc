/*
 * Thin helpers over libxml2 and the toolkit's XML functions that find elements by local name, read
 * their text and attributes, and turn nodes back into text. Lookups that find nothing give null or
 * an empty string, so calls can be chained without a check at each step.
 */
#include "tests/fake_sefaz/local_xml.h"

#include <libxml/parser.h>

namespace korvana::fake_sefaz {

Doc Parse(const std::string& text) {
  return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool Is(xmlNodePtr n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST local) == 0;
}

xmlNodePtr Child(xmlNodePtr n, const char* local) { return nfe::FindChild(n, local); }

// Looks at direct children only and keeps document order; a null node gives an empty list.
std::vector<xmlNodePtr> Children(xmlNodePtr n, const char* local) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (Is(c, local)) out.push_back(c);
  return out;
}

xmlNodePtr FirstElement(xmlNodePtr n) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

xmlNodePtr Find(xmlNodePtr n, const char* local) { return nfe::FindDescendant(n, local); }

std::string Text(xmlNodePtr n) { return nfe::NodeText(n); }

std::string At(xmlNodePtr n, std::initializer_list<const char*> path) {
  // A missing step turns `n` into null, which passes through the remaining steps and ends as "".
  for (const char* p : path) n = Child(n, p);
  return Text(n);
}

std::string Attr(xmlNodePtr n, const char* name) { return nfe::Attribute(n, name).value_or(""); }

std::string Serialize(xmlDocPtr doc, xmlNodePtr n) {
  xmlBufferPtr buf = xmlBufferCreate();
  // Level 0 and format 0 add no indentation or line breaks.
  xmlNodeDump(buf, doc, n, 0, 0);
  std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
  xmlBufferFree(buf);
  return s;
}

Doc Standalone(xmlNodePtr n) { return nfe::DocFromNode(n); }

// Quotes are left alone, so the result does not suit attribute values. "a<b & c" becomes "a&lt;b
// &amp; c".
std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

}  // namespace korvana::fake_sefaz
