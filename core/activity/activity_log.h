// The agent's recent activity: the last operations of the fiscal routes
// (emissions, contingency transmissions, cancellations, correction letters,
// inutilizations), each with its time, company, state, model, access key,
// outcome, SEFAZ status code and duration, for the home page and the
// diagnostics archive.
//
// ActivityLog is a ring of fixed capacity: recording past it drops the oldest
// entry. It holds nothing secret by construction: an entry has no field for
// a request body, a certificate or a password, and the route hook
// (api/fiscal_routes/activity_hook.h) fills only these fields.
//
// Thread-safety: record(), entries() and size() may be called from any
// thread at once; one mutex guards the ring, held only to copy an entry in or
// the entries out. entries() returns copies the caller owns.
//
// Ownership: the agent's log belongs to its fiscal parts
// (api/fiscal_routes/fiscal_parts.h), which hand it to the route hook, the
// diagnostics archive and the home page.
#ifndef KORVANA_CORE_ACTIVITY_ACTIVITY_LOG_H_
#define KORVANA_CORE_ACTIVITY_ACTIVITY_LOG_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/json.h"

namespace korvana::activity {

// The fiscal operations, as the home page names them.
enum class Operacao { kEmissao, kTransmissao, kCancelamento, kCartaCorrecao, kInutilizacao };

// How an operation ended: authorized by SEFAZ (for an event: registered),
// issued in offline contingency, refused by SEFAZ, or not carried out (a
// validation failure, an unknown company, SEFAZ unreachable, any failure).
enum class Desfecho { kAutorizado, kContingencia, kRejeitado, kErro };

// "emissão", "transmissão", "cancelamento", "carta de correção", "inutilização".
const char* nome_operacao(Operacao op);
// "autorizado", "contingência", "rejeitado", "erro".
const char* nome_desfecho(Desfecho d);

struct ActivityEntry {
  std::chrono::system_clock::time_point fim;  // when the operation ended
  std::string company_id;
  std::string uf;      // the company's state ("" when unknown)
  std::string modelo;  // "55", "65" or ""
  Operacao operacao = Operacao::kEmissao;
  std::string chave;  // the access key, "" when there is none
  Desfecho desfecho = Desfecho::kErro;
  int cstat = 0;            // SEFAZ's status code, 0 when SEFAZ gave none
  std::string mensagem;     // SEFAZ's reason or the failure's text (short)
  std::chrono::milliseconds duracao{0};
  // True when SEFAZ answered this operation, so that its duration is a SEFAZ
  // answer time (authorized or rejected with a status code from SEFAZ).
  bool sefaz_respondeu = false;
};

// One entry as JSON: {"time" (UTC, ISO 8601), "companyId", "state", "model",
// "operation", "accessKey", "outcome", "cStat", "message", "durationMs"}.
Json to_json(const ActivityEntry& e);

class ActivityLog {
 public:
  static constexpr size_t kCapacidade = 200;

  explicit ActivityLog(size_t capacidade = kCapacidade);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  void record(ActivityEntry entry);
  // The entries kept, oldest first.
  std::vector<ActivityEntry> entries() const;
  size_t size() const;
  size_t capacidade() const { return capacidade_; }

 private:
  const size_t capacidade_;
  mutable std::mutex mu_;
  std::vector<ActivityEntry> anel_;  // guarded by mu_; at most capacidade_ entries
  size_t proximo_ = 0;               // guarded by mu_; where the next entry goes once full
};

}  // namespace korvana::activity

#endif  // KORVANA_CORE_ACTIVITY_ACTIVITY_LOG_H_
