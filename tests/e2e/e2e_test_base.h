// The fixture of the end-to-end tests: the shared agent and fake SEFAZ of
// AgentHarness, the agent's output captured for each test, and the checks
// every test ends with (no certificate file left behind, no secret in the
// output, no document the fake SEFAZ found invalid, every answer as the
// agent's OpenAPI document describes it, and every XML the agent
// answered or archived during the test verified: signature with xmlsec1,
// official schema, an nfeProc's protocol matching its NFe).
#ifndef KORVANA_TESTS_E2E_E2E_TEST_BASE_H_
#define KORVANA_TESTS_E2E_E2E_TEST_BASE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/document_check.h"
#include "tests/testing.h"

namespace korvana::e2e {

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = &AgentHarness::Get();
    agent_->UseTable(agent_->sefaz_table());
    agent_->sefaz().SetScenario("{}");
    checks_before_ = agent_->sefaz().Stats()["check_failures"].size();
    agent_->TakeAnsweredXml();
    agent_->TakeContractProblems();
    archive_before_ = ArchiveFiles();
    capture_ = std::make_unique<OutputCapture>();
  }

  void TearDown() override {
    Output();
    for (const std::string& secret : agent_->Secrets()) {
      EXPECT_EQ(output_.find(secret), std::string::npos) << "a secret reached the output";
    }
    EXPECT_TRUE(agent_->PfxFiles().empty()) << "a certificate file was left behind";
    auto failures = agent_->sefaz().Stats()["check_failures"];
    EXPECT_EQ(failures.size(), checks_before_) << failures.dump(1);
    for (const std::string& xml : agent_->TakeAnsweredXml()) ExpectValidDocument(xml, "answer");
    for (const std::string& problem : agent_->TakeContractProblems())
      ADD_FAILURE() << "an answer does not match docs/openapi.json: " << problem;
    for (const auto& [path, time] : ArchiveFiles()) {
      auto before = archive_before_.find(path);
      if (before == archive_before_.end() || before->second != time)
        ExpectValidDocument(testing::ReadFile(path), path);
    }
    if (HasFailure()) std::fprintf(stderr, "--- agent output ---\n%s\n", output_.c_str());
  }

  // Ends the capture and gives what the agent wrote during the test.
  const std::string& Output() {
    if (!stopped_) {
      output_ = capture_->Stop();
      stopped_ = true;
    }
    return output_;
  }

  // The checks SEFAZ makes, on one XML the agent handed out.
  void ExpectValidDocument(const std::string& xml, const std::string& what) const {
    const std::string problems = DocumentProblems(xml, agent_->TrustedPems());
    EXPECT_EQ(problems, "") << what << ":\n" << xml;
  }

  // The archive's files with their modification times.
  std::map<std::string, std::filesystem::file_time_type> ArchiveFiles() const {
    std::map<std::string, std::filesystem::file_time_type> files;
    const std::string root = agent_->work_dir() + "/storage/xmls";
    if (!std::filesystem::exists(root)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) files[e.path().string()] = e.last_write_time();
    return files;
  }

  Json Pending() const { return agent_->Get("/api/fiscal/pending").body; }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }
  int Requests(const std::string& op) const {
    auto r = agent_->sefaz().Stats()["requests"];
    return r.contains(op) ? r[op].get<int>() : 0;
  }

  AgentHarness* agent_ = nullptr;
  std::unique_ptr<OutputCapture> capture_;
  std::string output_;
  bool stopped_ = false;
  size_t checks_before_ = 0;
  std::map<std::string, std::filesystem::file_time_type> archive_before_;
};

}  // namespace korvana::e2e

#endif  // KORVANA_TESTS_E2E_E2E_TEST_BASE_H_
