// The fake SEFAZ's checks of what it receives: each message against its
// official schema (the lots, queries and the inutilization, whose schemas
// include the documents' own) and the enveloped XML signature of each NFe,
// evento and inutNFe, verified with xmlsec.
//
// One Checker per process (g_checker, made in main() when the checks are on
// and living until the process ends); after construction it is only read, so
// every connection thread may use it at once. xmlsec must be initialised
// before VerifySignature is called.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_CHECKS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_CHECKS_H_

#include <libxml/tree.h>

#include <memory>
#include <string>

#include "toolkit/schemas.h"

namespace korvana::fake_sefaz {

class Checker {
 public:
  // Loads the message schemas from the schema package `dir`; throws
  // nfe::Error when one is missing or invalid.
  explicit Checker(const std::string& dir);

  // Empty when `doc` is valid against `xsd` (a file name, e.g.
  // "enviNFe_v4.00.xsd"); else the validator's first message, with the NF-e
  // namespace dropped from element names.
  std::string Validate(const nfe::XmlDoc& doc, const std::string& xsd) const;

  // Empty when the enveloped signature of the standalone element `doc` is
  // valid and references its info child's Id; else what is wrong.
  static std::string VerifySignature(xmlDocPtr doc);

 private:
  nfe::SchemasNFe schemas_;
};

extern std::unique_ptr<Checker> g_checker;

// When the checks are on, validates the element `msg` on its own against
// `xsd` and records a failure "schema <what>: ..." for the statistics; the
// answer does not change.
void CheckSchema(xmlNodePtr msg, const std::string& xsd, const std::string& what);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_CHECKS_H_
