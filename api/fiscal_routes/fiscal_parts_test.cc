// Where the fiscal parts keep their files, and a logs directory that cannot
// be made.
#include "api/fiscal_routes/fiscal_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/store/pending_store_testing.h"
#include "tests/testing.h"

namespace korvana {
namespace {

using korvana::testing::TempDir;

TEST(FiscalPartsTest, FilesAreBelowTheirDirectoryOrTheWorkingDirectory) {
  TempDir dir;
  {
    StatusOr<std::unique_ptr<FiscalParts>> fiscal =
        FiscalParts::open({Env::Default(), dir.path(), {}});
    ASSERT_TRUE(fiscal.ok()) << fiscal.status().message();
    const std::filesystem::path logs = std::filesystem::path(dir.path()) / "logs";
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    EXPECT_EQ((*fiscal)->logs_dir(), logs.string());
    EXPECT_EQ((*fiscal)->pending_store().path(), (logs / "pendencias.json").string());
    EXPECT_EQ((*fiscal)->outbox().dir(), (logs / "outbox").string());
    EXPECT_EQ((*fiscal)->companies_memory_store().size(), 0u);
  }
  // The agent's parts: below the working directory as it is at start.
  TempDir work;
  {
    korvana::testing::ScopedChdir cd(work.path());
    StatusOr<std::unique_ptr<FiscalParts>> fiscal = FiscalParts::open({});
    ASSERT_TRUE(fiscal.ok()) << fiscal.status().message();
    EXPECT_EQ((*fiscal)->pending_store().path(),
              (std::filesystem::current_path() / "logs" / "pendencias.json").string());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::current_path() / "logs"));
  }
}

// Over an in-memory Env the parts touch no disk, and a result saved through
// them is read back by parts opened again over the same files.
TEST(FiscalPartsTest, OverAnInMemoryEnvTheResultsOutliveTheParts) {
  std::unique_ptr<Env> env = NewMemEnv();
  {
    auto fiscal = FiscalParts::open({env.get(), "/estacao", {}});
    ASSERT_TRUE(fiscal.ok()) << fiscal.status().message();
    ASSERT_TRUE((*fiscal)
                    ->pending_store()
                    .salvar_pendencia("venda-1", store::pending_testing::Result("authorized"))
                    .ok());
  }
  EXPECT_FALSE(std::filesystem::exists("/estacao"));
  auto again = FiscalParts::open({env.get(), "/estacao", {}});
  ASSERT_TRUE(again.ok());
  const Json pendencias = store::pending_testing::Ok((*again)->pending_store().ler_pendencias());
  EXPECT_TRUE(pendencias.contains("venda-1")) << pendencias;
}

TEST(FiscalPartsTest, ALogsDirectoryThatCannotBeMadeIsTheStatusAndNoParts) {
  TempDir dir;
  korvana::testing::WriteFile(dir / "arquivo", "não é um diretório");
  StatusOr<std::unique_ptr<FiscalParts>> fiscal =
      FiscalParts::open({Env::Default(), dir / "arquivo", {}});
  ASSERT_FALSE(fiscal.ok());
  EXPECT_FALSE(fiscal.status().message().empty());
}

}  // namespace
}  // namespace korvana
