/*
 * Checks the archive's file names, its refusals and its failure reports against real files in a
 * temporary working directory, and once against an in-memory Env. Most tests call
 * salvar_xml_em_disco and then compare the returned path, the captured standard output or the list
 * of everything below the directory. The list includes directories, so it also shows how far a
 * refused or failed call got before it stopped.
 */
#include "core/store/xml_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/test_company.h"
#include "tests/testing.h"

namespace korvana::store {
namespace {

namespace fs = std::filesystem;
using korvana::testing::Base64Encode;
using korvana::testing::ReadFile;

const std::string kKey = korvana::testing::kChaveNfce;

// The archive root is a relative path, so each test changes into its own temporary directory. dir_
// must stay declared before chdir_, whose initializer reads its path; destruction runs in reverse
// order.
class XmlArchiveTest : public ::testing::Test {
 protected:
  // Every file below the working directory.
  std::vector<std::string> Files() {
    // Paths are relative with forward slashes, and sorted because directory iteration has no fixed
    // order, so tests can compare the list directly.
    std::vector<std::string> all;
    for (auto& e : fs::recursive_directory_iterator(dir_.path()))
      all.push_back(fs::relative(e.path(), dir_.path()).generic_string());
    std::sort(all.begin(), all.end());
    return all;
  }
  korvana::testing::TempDir dir_;
  korvana::testing::ScopedChdir chdir_{dir_.path()};
  Env* env_ = Env::Default();
};

TEST_F(XmlArchiveTest, NamesFilesByEventTypeAndSequence) {
  // Nine rows give only five distinct names, since a sequence without "CCE" and an unknown type
  // change nothing. With the directories storage, xmls and empresa-1 that makes the eight entries
  // expected at the end.
  struct Case {
    std::optional<std::string> type, sequence;
    std::string name;
  } cases[] = {
      {{}, {}, kKey + ".xml"},
      {{}, "4", kKey + ".xml"},
      {"CANCELED", {}, kKey + "-cancelamento.xml"},
      {"CANCELED", "2", kKey + "-cancelamento.xml"},
      {"CCE", "3", kKey + "-cce-3.xml"},
      {"CCE", "12", kKey + "-cce-12.xml"},
      {"CCE", {}, kKey + "-cce.xml"},
      {"CCE", "", kKey + "-cce.xml"},
      {"OUTRO", "1", kKey + ".xml"},
  };
  for (const auto& c : cases) {
    const std::string xml = "<nfeProc>ação " + c.name + "</nfeProc>";
    // value_or turns an error Status into nullopt, so the single ASSERT_TRUE below catches both an
    // error and a refusal.
    auto path = salvar_xml_em_disco(env_, "empresa-1", kKey, Base64Encode(xml), c.type, c.sequence)
                    .value_or(std::nullopt);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, "storage/xmls/empresa-1/" + c.name);
    EXPECT_EQ(ReadFile(*path), xml) << c.name;
  }
  // Only the archive files: no temporary file left behind.
  EXPECT_EQ(Files().size(), 3u + 5u);
}

TEST_F(XmlArchiveTest, WritingTheSameNameAgainReplacesTheFile) {
  salvar_xml_em_disco(env_, "e", kKey, Base64Encode("<a>1</a>"));
  auto path = salvar_xml_em_disco(env_, "e", kKey, Base64Encode("<a>2</a>")).value_or(std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(ReadFile(*path), "<a>2</a>");
  EXPECT_EQ(Files().size(), 4u);  // storage, xmls, e, the file
}

TEST_F(XmlArchiveTest, MissingOrUnsafeNamesWriteNothingAnywhere) {
  const std::string b64 = Base64Encode("<a/>");
  // The rows each spoil one input; the last has a plain company and key, and only its sequence
  // brings in the slashes, which tests the check on the complete file name.
  struct Case {
    std::string company, key, base64;
    std::optional<std::string> type = {}, sequence = {};
  } cases[] = {
      {"e", "", b64},
      {"e", kKey, ""},
      {"", kKey, b64},
      {"a/b", kKey, b64},
      {"a\\b", kKey, b64},
      {"..", kKey, b64},
      {".", kKey, b64},
      {"c:x", kKey, b64},
      {std::string("e\0x", 3), kKey, b64},
      {"e", "../" + kKey, b64},
      {"e", "sub\\" + kKey, b64},
      {"e", "..", b64},
      {"e", kKey, b64, "CCE", "/../../x"},
  };
  ::testing::internal::CaptureStdout();
  // An error Status would become "failed" and differ from nullopt, so this proves a quiet refusal
  // and not a failed directory creation.
  for (const auto& c : cases)
    EXPECT_EQ(salvar_xml_em_disco(env_, c.company, c.key, c.base64, c.type, c.sequence)
                  .value_or("failed"),
              std::nullopt)
        << c.company << " " << c.key;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Files().empty());
}

TEST_F(XmlArchiveTest, UndecodableTextPrintsTheErrorAndKeepsOnlyTheDirectory) {
  ::testing::internal::CaptureStdout();
  // Final group cut short: done, nothing written.
  EXPECT_EQ(salvar_xml_em_disco(env_, "e", kKey, "PE5GZT4").value_or("failed"), std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 tries only the start of the text, which makes it a prefix test.
  EXPECT_EQ(out.rfind("Erro ao salvar XML no disco: ", 0), 0u) << out;
  // The prefix and newline alone would have equal size, so strictly greater demands some error
  // text between them.
  EXPECT_GT(out.size(), std::string("Erro ao salvar XML no disco: \n").size()) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"storage", "storage/xmls", "storage/xmls/e"}));
}

TEST_F(XmlArchiveTest, ADirectoryThatCannotBeMadeIsTheCallersError) {
  // A regular file named storage keeps CreateDirs from making anything below it, whatever the
  // permissions of the user running the test.
  korvana::testing::WriteFile("storage", "a file where the archive should be");
  auto written = salvar_xml_em_disco(env_, "e", kKey, Base64Encode("<a/>"));
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.status().message().empty());
}

TEST_F(XmlArchiveTest, AFileThatCannotBeWrittenPrintsTheError) {
  // Names, directory and Base64 text are all good here, so the write is the only step that can
  // fail.
  fs::create_directories("storage/xmls/e/" + kKey + ".xml");  // a directory in the way
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(salvar_xml_em_disco(env_, "e", kKey, Base64Encode("<a/>")).value_or("failed"),
            std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Erro ao salvar XML no disco: ", 0), 0u) << out;
}

// The archive writes only through the Env it is given.
TEST_F(XmlArchiveTest, WritesThroughTheGivenEnv) {
  auto mem = NewMemEnv();
  auto path = salvar_xml_em_disco(mem.get(), "e", kKey, Base64Encode("<a>m</a>"), "CCE", "2")
                  .value_or(std::nullopt);
  ASSERT_TRUE(path);
  // Read back through the same Env, since the returned path exists only in its memory.
  std::string got;
  ASSERT_TRUE(mem->ReadFile(*path, &got).ok());
  EXPECT_EQ(got, "<a>m</a>");
  EXPECT_TRUE(Files().empty());  // nothing on the real disk
}

}  // namespace
}  // namespace korvana::store
