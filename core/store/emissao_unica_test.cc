// The exactly-once emission over an in-memory Env, with a stand-in for the
// fiscal service's emission: what is emitted, stored, archived and left in
// the outbox for each way a sale can go.
#include "core/store/emissao_unica.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/store/pending_store_testing.h"
#include "port/env.h"
#include "tests/test_company.h"
#include "toolkit/base64.h"

namespace korvana::store {
namespace {

using pending_testing::Ok;

// An in-memory Env whose journal writes fail once `fail_journal` is set (a
// disk that fills up while SEFAZ is being asked), and which cannot make the
// archive's directories when `fail_archive_dirs` is.
class FlakyEnv final : public Env {
 public:
  std::unique_ptr<Env> mem = NewMemEnv();
  std::atomic<bool> fail_journal{false};
  std::atomic<bool> fail_archive_dirs{false};

  bool FileExists(const std::string& p) override { return mem->FileExists(p); }
  Status ReadFile(const std::string& p, std::string* c) override { return mem->ReadFile(p, c); }
  Status WriteFileAtomic(const std::string& p, std::string_view c, const std::string& t,
                         int m) override {
    if (journal(p)) return Status::IOError("disco cheio: " + p);
    return mem->WriteFileAtomic(p, c, t, m);
  }
  Status CreateNewFile(const std::string& p, std::string_view c, int m) override {
    return mem->CreateNewFile(p, c, m);
  }
  Status CreateDirs(const std::string& p) override {
    if (fail_archive_dirs && p.rfind("storage/", 0) == 0)
      return Status::IOError("não foi possível criar " + p);
    return mem->CreateDirs(p);
  }
  Status GetChildren(const std::string& d, std::vector<std::string>* n) override {
    return mem->GetChildren(d, n);
  }
  Status RemoveFile(const std::string& p) override { return mem->RemoveFile(p); }
  Status GetFileId(const std::string& p, FileId* id) override { return mem->GetFileId(p, id); }
  Status OpenAppendFile(const std::string& p, std::unique_ptr<AppendFile>* f) override {
    if (journal(p)) return Status::IOError("disco cheio: " + p);
    return mem->OpenAppendFile(p, f);
  }
  Status ReplaceFile(const std::string& p, std::string_view c) override {
    return mem->ReplaceFile(p, c);
  }
  Status SyncPaths(const std::vector<std::string>& p) override { return mem->SyncPaths(p); }

 private:
  bool journal(const std::string& p) const { return fail_journal && p.ends_with(".journal"); }
};

const std::string kXml = "<nfeProc versao=\"4.00\"><NFe/></nfeProc>";

Json authorized() {
  Json r = pending_testing::Result("authorized", "Autorizado o uso da NF-e");
  r["xmlBase64"] = nfe::Base64Encode(kXml);
  return r;
}

Json rejected() {
  return {{"status", "rejected"},
          {"accessKey", ""},
          {"protocol", ""},
          {"xmlBase64", ""},
          {"totals", Json::object()},
          {"sefaz", {{"cStat", 539}, {"message", "Rejeição: duplicidade"}}}};
}

struct Case {
  const char* name;
  std::function<void(FlakyEnv&, PendingStore&)> before;  // what is on disk when the sale comes
  Json emitted;                  // what the emission returns
  bool fail_save = false;        // the journal cannot be written once the emission runs
  // What comes of it.
  bool emits;
  std::string failure;           // the start of the failure's text, or "" for an answer
  Json answer;                   // the answer when there is no failure
  Json stored;                   // the stored result afterwards (null: none)
  bool entry_left;               // the outbox entry is still there
  bool archived;                 // the archive file holds the document
};

TEST(EmissaoUnica, EachWayASaleGoes) {
  const std::string archive = "storage/xmls/loja-a/" + korvana::testing::kChaveNfce + ".xml";
  const Case cases[] = {
      {"issued: stored, archived, entry ended", nullptr, authorized(), false, true, "",
       authorized(), authorized(), false, true},
      {"rejected: stored, nothing archived", nullptr, rejected(), false, true, "", rejected(),
       rejected(), false, false},
      {"authorized already stored: answered from the store, nothing emitted",
       [](FlakyEnv&, PendingStore& p) { ASSERT_TRUE(p.salvar_pendencia("venda-1", authorized()).ok()); },
       rejected(), false, false, "", authorized(), authorized(), false, false},
      {"rejected before: emitted again",
       [](FlakyEnv&, PendingStore& p) { ASSERT_TRUE(p.salvar_pendencia("venda-1", rejected()).ok()); },
       authorized(), false, true, "", authorized(), authorized(), false, true},
      {"unreadable store: nothing sent",
       [](FlakyEnv& env, PendingStore&) {
         ASSERT_TRUE(env.mem->WriteFileAtomic("logs/pendencias.json", "{\"venda-0\": ").ok());
       },
       authorized(), false, false,
       "Nada foi enviado à SEFAZ: o arquivo de pendências não pode receber o resultado (O arquivo "
       "de pendências logs/pendencias.json não contém JSON válido: ",
       nullptr, nullptr, false, false},
      {"store that cannot be written: 500, entry left for the retry", nullptr, authorized(), true,
       true,
       "Falha ao guardar o resultado da emissão: disco cheio: logs/pendencias.journal. O "
       "documento enviado continua guardado: a próxima tentativa desta venda recupera o "
       "resultado.",
       nullptr, nullptr, true, false},
      {"archive directory that cannot be made: stored, then 500",
       [](FlakyEnv& env, PendingStore&) { env.fail_archive_dirs = true; }, authorized(), false,
       true, "não foi possível criar storage/xmls/loja-a", nullptr, authorized(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyEnv env;
    ASSERT_TRUE(env.CreateDirs("logs").ok());
    PendingStore pendencias(&env, "logs/pendencias.json", {std::chrono::hours(1)});
    Outbox outbox(&env, "logs/outbox");
    if (c.before) c.before(env, pendencias);
    bool emitted = false;
    StatusOr<Json> got = emitir_uma_vez(outbox, pendencias, "venda-1", "loja-a",
                                        [&](const Remessa& remessa) {
                                          emitted = true;
                                          EXPECT_EQ(remessa.outbox, &outbox);
                                          EXPECT_EQ(remessa.transacao_id, "venda-1");
                                          EXPECT_EQ(remessa.company_id, "loja-a");
                                          // The service keeps the document before it sends.
                                          EntradaOutbox e;
                                          e.transacao_id = remessa.transacao_id;
                                          e.company_id = remessa.company_id;
                                          EXPECT_TRUE(outbox.put_emission(e).ok());
                                          env.fail_journal = c.fail_save;
                                          return c.emitted;
                                        });
    env.fail_journal = false;
    EXPECT_EQ(emitted, c.emits);
    if (!c.failure.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message().substr(0, c.failure.size()), c.failure)
          << got.status().message();
      EXPECT_FALSE(got.status().IsInvalidArgument());  // answered 500
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.answer);
    }
    if (c.failure.rfind("Nada foi enviado", 0) == 0) continue;  // the store stays unreadable
    std::optional<Json> stored = Ok(pendencias.ler_pendencia("venda-1"));
    EXPECT_EQ(stored.value_or(nullptr), c.stored);
    EXPECT_EQ(Ok(outbox.emission("venda-1")).has_value(), c.entry_left);
    std::string file;
    EXPECT_EQ(env.ReadFile(archive, &file).ok() && file == kXml, c.archived);
  }
}

// Requests for one sale take turns: a retry that arrives while the first
// emission runs waits for it and is answered from the store.
TEST(EmissaoUnica, ARetryDuringTheEmissionWaitsAndIsAnsweredFromTheStore) {
  FlakyEnv env;
  ASSERT_TRUE(env.CreateDirs("logs").ok());
  PendingStore pendencias(&env, "logs/pendencias.json", {std::chrono::hours(1)});
  Outbox outbox(&env, "logs/outbox");
  std::atomic<int> emissions{0};
  std::atomic<bool> first_running{false};
  auto emitir = [&](const Remessa&) {
    ++emissions;
    first_running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return authorized();
  };
  StatusOr<Json> second = Status::NotFound("not run");
  std::thread retry([&] {
    while (!first_running) std::this_thread::yield();
    second = emitir_uma_vez(outbox, pendencias, "venda-1", "loja-a", emitir);
  });
  StatusOr<Json> first = emitir_uma_vez(outbox, pendencias, "venda-1", "loja-a", emitir);
  retry.join();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, authorized());
  EXPECT_EQ(*second, authorized());
  EXPECT_EQ(emissions, 1);
}

}  // namespace
}  // namespace korvana::store
