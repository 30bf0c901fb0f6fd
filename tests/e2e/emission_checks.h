// Checks the emission end-to-end tests share: the text of an element of a
// document, the files of an archive directory, and what every emission
// result with a document leaves behind (stored under its transaction id,
// archived as {accessKey}.xml with the answer's bytes).
//
// Inline functions for one test program; the harness they are given must
// outlive the call.
#ifndef KORVANA_TESTS_E2E_EMISSION_CHECKS_H_
#define KORVANA_TESTS_E2E_EMISSION_CHECKS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "tests/e2e/agent_harness.h"
#include "tests/testing.h"
#include "toolkit/xml.h"

namespace korvana::e2e {

// The text of the first element `tag` (an XPath below "//nfe:"), or "<none>".
inline std::string Text(const nfe::XmlDoc& doc, const std::string& tag) {
  auto t = nfe::TextAt(doc.root(), "//nfe:" + tag);
  return t ? *t : std::string("<none>");
}

// How many entries `dir` has (0 when it does not exist).
inline size_t FilesIn(const std::string& dir) {
  namespace fs = std::filesystem;
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

inline void ExpectStoredAndArchived(AgentHarness& agent, const Json& sale, const Json& result) {
  Json pending = agent.Get("/api/fiscal/pending").body;
  ASSERT_TRUE(pending.contains(sale["documentId"].get<std::string>()));
  EXPECT_EQ(pending[sale["documentId"].get<std::string>()], result);
  const std::string file =
      agent.ArchivePath(sale["companyId"], result["accessKey"].get<std::string>() + ".xml");
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(testing::ReadFile(file), FromBase64(result["xmlBase64"]));
}

}  // namespace korvana::e2e

#endif  // KORVANA_TESTS_E2E_EMISSION_CHECKS_H_
