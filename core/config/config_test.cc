#include "core/config/config.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <regex>

#include "tests/testing.h"

namespace korvana::config {
namespace {

// Runs `write` with standard error sent to a file (logging set up anew, so
// its sinks take the redirected stream) and gives what it wrote.
template <typename Write>
std::string StderrOf(Write write) {
  testing::TempDir dir;
  const std::string file = dir / "err.txt";
  int saved = ::dup(2);
  FILE* f = std::freopen(file.c_str(), "w", stderr);
  EXPECT_NE(f, nullptr);
  setup_logging();
  write();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing::ReadFile(file);
}

TEST(Config, ConstantsAndSystemName) {
  EXPECT_EQ(APP_PORT, 4321);
  EXPECT_STREQ(CONFIG_FILE, "station_config.json");
  EXPECT_STREQ(KEY_FILE, "station_identity.key");
  EXPECT_EQ(SISTEMA(), "Linux");
}

TEST(Config, ResourceDirIsSourceTreeWhenExecutableHasNoTemplates) {
  // Test executables live in the build tree, which has no templates/index.html.
  EXPECT_EQ(resource_dir(), std::filesystem::path(KORVANA_SOURCE_ROOT));
  EXPECT_EQ(resource_path("templates/index.html"),
            std::filesystem::path(KORVANA_SOURCE_ROOT) / "templates/index.html");
}

TEST(Config, LogLinesHaveTheAgreedForm) {
  // Logging through the named logger and the default one.
  const std::string text = StderrOf([] {
    logger().info("chave criada");
    spdlog::warn("aviso de outro componente");
    spdlog::debug("não aparece");
  });
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING) - .+)");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_NE(lines[0].find(" - INFO - chave criada"), std::string::npos);
  EXPECT_NE(lines[1].find(" - WARNING - aviso de outro componente"), std::string::npos);
}

TEST(Config, KeepsTheLastLogLinesInMemory) {
  const std::string err = StderrOf([] {
    for (size_t i = 0; i < kRecentLogLines + 5; ++i) logger().info("linha {}", i);
    spdlog::error("última\ncom duas linhas");
  });
  const std::vector<std::string> lines = recent_log_lines();
  ASSERT_EQ(lines.size(), kRecentLogLines);
  // The oldest kept is the seventh of the loop: 2,006 records were written.
  EXPECT_NE(lines.front().find(" - INFO - linha 6"), std::string::npos) << lines.front();
  EXPECT_EQ(lines.front().substr(lines.front().size() - 8), " linha 6");
  EXPECT_NE(lines.back().find(" - ERROR - última\ncom duas linhas"), std::string::npos);
  // The same text as standard error got.
  EXPECT_NE(err.find(lines[lines.size() - 2] + "\n"), std::string::npos);
}

}  // namespace
}  // namespace korvana::config
