// Where the fiscal parts keep their files, and a logs directory that cannot
// be made.
#include "api/fiscal_routes/fiscal_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/nfe/registros/empresa.h"
#include "core/store/pending_store_testing.h"
#include "tests/testing.h"

namespace korvana {
namespace {

using korvana::testing::TempDir;

// Opens the parts once with an explicit directory and once with default options, where both the
// null Env and the empty directory must be filled in by open().
TEST(FiscalPartsTest, FilesAreBelowTheirDirectoryOrTheWorkingDirectory) {
  TempDir dir;
  {
    StatusOr<std::unique_ptr<FiscalParts>> fiscal =
        FiscalParts::open({Env::Default(), dir.path(), {}});
    ASSERT_TRUE(fiscal.ok()) << fiscal.status().message();
    const std::filesystem::path logs = std::filesystem::path(dir.path()) / "logs";
    EXPECT_TRUE(std::filesystem::is_directory(logs));
    // The parts store an absolute, normalised path, so this equality also shows that the temporary
    // directory's path came through unchanged.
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
    // Expected paths come from current_path(), not work.path(): the two may spell one directory
    // differently when a symbolic link is on the way.
    EXPECT_EQ((*fiscal)->pending_store().path(),
              (std::filesystem::current_path() / "logs" / "pendencias.json").string());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::current_path() / "logs"));
  }
}

// Over an in-memory Env the parts touch no disk, and a result saved through
// them is read back by parts opened again over the same files.
TEST(FiscalPartsTest, OverAnInMemoryEnvTheResultsOutliveTheParts) {
  // Declared before the parts so that it is destroyed after them, as they keep a bare pointer to
  // it.
  std::unique_ptr<Env> env = NewMemEnv();
  {
    // The inner scope destroys the first parts, which waits for the pending store's background
    // rewrite, before the second ones open the same files.
    auto fiscal = FiscalParts::open({env.get(), "/estacao", {}});
    ASSERT_TRUE(fiscal.ok()) << fiscal.status().message();
    ASSERT_TRUE((*fiscal)
                    ->pending_store()
                    .salvar_pendencia("venda-1", store::pending_testing::Result("authorized"))
                    .ok());
  }
  // The real disk is checked here, not the Env: a directory found there would mean some part went
  // round the Env it was given.
  EXPECT_FALSE(std::filesystem::exists("/estacao"));
  auto again = FiscalParts::open({env.get(), "/estacao", {}});
  ASSERT_TRUE(again.ok());
  const Json pendencias = store::pending_testing::Ok((*again)->pending_store().ler_pendencias());
  EXPECT_TRUE(pendencias.contains("venda-1")) << pendencias;
}

TEST(FiscalPartsTest, ALogsDirectoryThatCannotBeMadeIsTheStatusAndNoParts) {
  TempDir dir;
  // A regular file stands where the parent directory should be, so "logs" cannot be created below
  // it.
  korvana::testing::WriteFile(dir / "arquivo", "não é um diretório");
  StatusOr<std::unique_ptr<FiscalParts>> fiscal =
      FiscalParts::open({Env::Default(), dir / "arquivo", {}});
  ASSERT_FALSE(fiscal.ok());
  EXPECT_FALSE(fiscal.status().message().empty());
}

// Each set of parts has its own monitor, activity log and certificate board,
// and reads its settings from its own directory, never the working
// directory's.
TEST(FiscalPartsTest, EachSetOfPartsHasItsOwnStateAndSettings) {
  // Both sets share one Env, so what keeps their files apart is the directory alone.
  std::unique_ptr<Env> env = NewMemEnv();
  auto a = FiscalParts::open({env.get(), "/estacao-a", {}});
  auto b = FiscalParts::open({env.get(), "/estacao-b", {}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->settings_path(), "/estacao-a/station_config.json");
  // Written after both sets are open: the values read below show that settings are looked up at
  // use and not kept from open().
  ASSERT_TRUE(env->WriteFileAtomic((*a)->settings_path(),
                                   R"({"sefaz_outage_memory": false,
                                       "sefaz_probe_interval_seconds": 5,
                                       "certificate_expiry_warning_days": 10,
                                       "contingency_age_warning_hours": 2})")
                  .ok());
  const Json estado_a = (*a)->monitor_sefaz().estado(), estado_b = (*b)->monitor_sefaz().estado();
  EXPECT_EQ(estado_a["enabled"], false);
  EXPECT_EQ(estado_a["probeIntervalSeconds"], 5.0);
  // No settings file was written for b, so these are the defaults: 30 seconds between probes here,
  // then 30 days and 24 hours below.
  EXPECT_EQ(estado_b["enabled"], true);
  EXPECT_EQ(estado_b["probeIntervalSeconds"], 30.0);
  EXPECT_EQ((*a)->certificate_warning_days(), 10);
  EXPECT_EQ((*b)->certificate_warning_days(), 30);
  EXPECT_EQ((*a)->contingency_warning_hours(), 2);
  EXPECT_EQ((*b)->contingency_warning_hours(), 24);

  (*b)->monitor_sefaz().registrar_falha({"PR", "65", 2}, "Timeout was reached",
                                        [](std::chrono::milliseconds) {
                                          // The probe returns a default result at once, so the
                                          // test contacts no server.
                                          return service::ResultadoSonda{};
                                        });
  // The same key is asked of both monitors: the failure recorded in b must give a reason there and
  // none in a.
  EXPECT_TRUE((*b)->monitor_sefaz().motivo_queda({"PR", "65", 2}));
  EXPECT_FALSE((*a)->monitor_sefaz().motivo_queda({"PR", "65", 2}));
  (*a)->activity_log().record(activity::ActivityEntry{});
  // Now a is the one written to, so a state shared in either direction would be noticed.
  EXPECT_EQ((*a)->activity_log().size(), 1u);
  EXPECT_EQ((*b)->activity_log().size(), 0u);
  (*a)->quadro_certificados().registrar("loja", registros::ler_empresa({{"name", "X"}, {"cnpj", "1"}}), std::nullopt,
                                        "ilegível");
  // "loja" was registered on a's board only, so b's must list nothing for the same query.
  EXPECT_EQ((*a)->quadro_certificados().estado({}, 30).size(), 1u);
  EXPECT_EQ((*b)->quadro_certificados().estado({}, 30).size(), 0u);
  // b's probing thread (started by its outage) ends with b.
  b->reset();
}

}  // namespace
}  // namespace korvana
