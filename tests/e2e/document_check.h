// What SEFAZ checks of a document, applied to every XML the agent hands out
// in the end-to-end tests: its signature verifies (the xmlsec1 command line,
// trusting only the given certificates), it matches the official schema of
// its kind (NFe, nfeProc, inutNFe; an evento inside its lot), and an
// nfeProc's protocol belongs to the very NFe it holds (protNFe's digVal
// equals the NFe's DigestValue).
//
// Thread-safe: the schemas are loaded once and then only read.
#ifndef KORVANA_TESTS_E2E_DOCUMENT_CHECK_H_
#define KORVANA_TESTS_E2E_DOCUMENT_CHECK_H_

#include <string>
#include <vector>

namespace korvana::e2e {

// "" when the document passes every check, otherwise what failed.
std::string DocumentProblems(const std::string& xml, const std::vector<std::string>& trusted_pems);

}  // namespace korvana::e2e

#endif  // KORVANA_TESTS_E2E_DOCUMENT_CHECK_H_
