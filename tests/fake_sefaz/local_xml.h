// The fake SEFAZ's reading of XML: elements found by their local names,
// whatever namespace they carry, the way SEFAZ reads a message; plus the few
// writing helpers its answers need.
//
// Nodes returned are borrowed from their document (valid while it lives).
// Plain functions without state: safe from any thread on different
// documents.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_LOCAL_XML_H_
#define KORVANA_TESTS_FAKE_SEFAZ_LOCAL_XML_H_

#include <libxml/tree.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "toolkit/xml.h"

namespace korvana::fake_sefaz {

using Doc = nfe::XmlDoc;

// `text` parsed without network access and without reporting errors; an
// empty Doc when it is not well-formed.
Doc Parse(const std::string& text);

bool Is(xmlNodePtr n, const char* local);                              // an element named `local`
xmlNodePtr Child(xmlNodePtr n, const char* local);                     // first such child
std::vector<xmlNodePtr> Children(xmlNodePtr n, const char* local);     // every such child
xmlNodePtr FirstElement(xmlNodePtr n);  // first element child (the only one of ICMS, nfeDadosMsg ...)
xmlNodePtr Find(xmlNodePtr n, const char* local);                      // first such descendant
std::string Text(xmlNodePtr n);                                        // "" for null
std::string At(xmlNodePtr n, std::initializer_list<const char*> path);  // Text of a child path
std::string Attr(xmlNodePtr n, const char* name);                      // "" when absent

// `n` as text, as it stands inside `doc` (no namespace declarations added).
std::string Serialize(xmlDocPtr doc, xmlNodePtr n);
// The element as the root of a document of its own, as SEFAZ reads a signed
// element: namespaces of the enclosing elements stay behind.
Doc Standalone(xmlNodePtr n);
// `s` with <, > and & escaped, for element text.
std::string Escape(const std::string& s);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_LOCAL_XML_H_
