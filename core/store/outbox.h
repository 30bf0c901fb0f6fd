// The outbox: what the agent must remember about a document between the
// moment it is sent to SEFAZ and the moment its result is safe.
//
// Two kinds of entry, each one JSON file of its own in the outbox directory
// (logs/outbox below the agent's working directory for the fiscal parts'
// outbox):
//  - emissao-{SHA-256 of the transaction id, hex}.json: an emission's
//    prepared document, its exact bytes, key, DigestValue, model,
//    environment, company and totals. Written (durably) before the document
//    is sent; ended by end_emission() once the emission's result is in the
//    pending results store. One left behind (a crash, a lost answer, a store
//    that could not be written) is resent by the sale's retry or resolved by
//    a query when its company is registered again.
//  - contingencia-{access key}.json: a contingency document handed out, with
//    when it was kept and the key of the online attempt it replaced (none
//    when SEFAZ was known to be down and nothing was sent), kept until the
//    contingency document is transmitted and authorized, so the
//    transmission can find out whether SEFAZ authorized the online attempt
//    after all, and the station can list what still waits.
// A file is written whole through Env::WriteFileAtomic (temporary file,
// fsync, rename, fsync of the directory), so after a crash it is either
// complete or absent; ending an entry removes its file.
//
// Ending an emission entry is its own step (end_emission) right after the
// pending store's save, so a store that writes both in one durable step can
// take it over.
//
// Thread-safety: every method may be called from any thread. reserve()
// gives one caller at a time (an emission request or a recovery) the right
// to work on a transaction id; the file operations take no lock of their own
// beyond that. Ownership: an Outbox does not own its Env, which must outlive it.
#ifndef KORVANA_CORE_STORE_OUTBOX_H_
#define KORVANA_CORE_STORE_OUTBOX_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "port/env.h"
#include "port/status.h"
#include "port/status_or.h"

namespace korvana::store {

struct EntradaOutbox {
  std::string transacao_id;
  std::string company_id;
  std::string chave;         // the document's 44-digit access key
  std::string modelo;        // "55" or "65"
  int ambiente = 2;          // 1 production, 2 homologation
  std::string digest_value;  // the DigestValue of the document's signature
  std::string xml;           // the document exactly as sent (emission entries)
  Json totais = Json::object();
  std::string chave_online;  // contingency entries: the online attempt's key, "" when none was sent
  std::string criado_em;     // contingency entries: when it was kept, "2026-12-21T10:05:00-03:00"
};

// The emission context the exactly-once emission (emissao_unica.h) hands to
// the fiscal service: which outbox entry belongs to this sale.
struct Remessa {
  class Outbox* outbox = nullptr;
  std::string transacao_id;
  std::string company_id;
};

// "Nada foi enviado à SEFAZ: " + motivo: the text of every failure that
// stops an emission before anything reached SEFAZ.
std::string nada_enviado(const std::string& motivo);

class Outbox {
 public:
  Outbox(Env* env, std::string dir);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const std::string& dir() const { return dir_; }

  // Held while a request or a recovery works on one transaction id; the
  // next one waits (reserve) or gives up (try_reserve).
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept : outbox_(o.outbox_), id_(std::move(o.id_)) {
      o.outbox_ = nullptr;
    }
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

   private:
    friend class Outbox;
    Reservation(Outbox* outbox, std::string id) : outbox_(outbox), id_(std::move(id)) {}
    Outbox* outbox_;
    std::string id_;
  };
  Reservation reserve(const std::string& transacao_id);
  std::optional<Reservation> try_reserve(const std::string& transacao_id);

  // Emission entries, by transaction id. emission() is nothing when there is
  // no entry, and fails when the entry exists but cannot be read.
  Status put_emission(const EntradaOutbox& entrada);
  StatusOr<std::optional<EntradaOutbox>> emission(const std::string& transacao_id);
  Status end_emission(const std::string& transacao_id);
  // Every emission entry of one company (the ones that cannot be read are
  // reported in `ilegiveis`, by file name, and left alone).
  std::vector<EntradaOutbox> company_emissions(const std::string& company_id,
                                                 std::vector<std::string>* ilegiveis);

  // Contingency entries, by the contingency document's access key.
  Status put_contingency(const EntradaOutbox& entrada);
  StatusOr<std::optional<EntradaOutbox>> contingency(const std::string& chave);
  Status end_contingency(const std::string& chave);
  // Every contingency entry, in file-name order (the ones that cannot be
  // read are reported in `ilegiveis` and left alone).
  std::vector<EntradaOutbox> contingencies(std::vector<std::string>* ilegiveis);

 private:
  Status write_entry(const std::string& nome, const EntradaOutbox& entrada);
  StatusOr<std::optional<EntradaOutbox>> read_entry(const std::string& nome);
  std::vector<EntradaOutbox> entries(const char* prefixo, std::vector<std::string>* ilegiveis);

  Env* const env_;
  const std::string dir_;
  std::mutex mu_;  // guards reserved_
  std::condition_variable released_;
  std::set<std::string> reserved_;
};

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_OUTBOX_H_
