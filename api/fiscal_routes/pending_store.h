// The pending results store: the file logs/pendencias.json, one JSON object
// from transaction id to the FiscalResult of an emission, kept until the front
// end acknowledges the result.
//
// The file is written whole, as the single-line ASCII form of dumps_ascii,
// and replaced atomically (temporary file in the same directory, fsync,
// rename, fsync of the directory): after a crash or power cut at any moment it
// holds either the previous object or the new one, whole. Member order is
// stable: a replaced entry keeps its place, a new one goes last.
//
// A file that cannot be read, or whose text is not a JSON object, makes every
// operation fail with PendingStoreError and is left exactly as it was; so
// does a file that cannot be written.
//
// Each save and removal works as if it read the whole file, changed it and
// wrote it back. To keep that cheap with many unacknowledged results, the
// store remembers what it last wrote (each entry's text) and the file's
// identity just after (device, inode, size, modification time): while the
// file is still the one it wrote, it is not read again. Any other change to
// the file (another process, an editor, a removal) makes it read the file
// afresh. With an Env other than Env::Default() the file's bytes are compared
// instead of its identity.
//
// Thread-safety: one writer at a time applies saves and removals to the file,
// in the order they arrived, so they never interleave or lose one another;
// saves and removals that arrive while a write is in progress are applied
// together and written with one fsync (group commit), and each returns only
// once the write holding its change is on disk (or failed: then each of them
// throws and the file holds what it held before). Reads wait for a write in
// progress and see the file whole.
// Ownership: a store does not own its Env, which must outlive it.
#ifndef KORVANA_API_FISCAL_ROUTES_PENDING_STORE_H_
#define KORVANA_API_FISCAL_ROUTES_PENDING_STORE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "port/env.h"
#include "port/status.h"

namespace korvana::fiscal_routes {

class PendingStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PendingStore {
 public:
  // `path` is the pending results file; its directory must exist (and holds
  // the temporary files of each write).
  PendingStore(Env* env, std::string path);
  ~PendingStore();
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;

  const std::string& path() const { return path_; }

  // The whole stored object (transaction id to result); {} when the file
  // does not exist.
  Json ler_pendencias();

  // Stores `dados` under `transacao_id`, replacing any entry of that id, and
  // writes the file.
  void salvar_pendencia(const std::string& transacao_id, const Json& dados);

  // Removes the entry of `transacao_id` and writes the file; returns false,
  // leaving the file untouched (neither rewritten nor created), when there is
  // no such entry.
  bool remover_pendencia(const std::string& transacao_id);

 private:
  struct Cache;
  // One queued save or removal, owned by the caller waiting in Submit().
  struct Op {
    bool remove = false;
    std::string id;
    std::string member;  // a save's "key": value text
    bool removed = false;
    bool done = false;
    std::string error;  // empty: written
  };
  void Submit(Op* op);
  // Used only by the current writer (writing_ set), without mu_ held.
  void load_locked();   // makes cache_ current or throws
  void write_locked();  // writes cache_ out or throws
  bool cache_current_locked() const;

  Env* const env_;
  const std::string path_;
  std::mutex mu_;                 // guards queue_ and writing_ (and the Ops in it)
  std::condition_variable idle_;  // a write ended
  std::vector<Op*> queue_;        // waiting for the next write
  bool writing_ = false;          // a caller is applying and writing a batch
  std::unique_ptr<Cache> cache_;  // null: the file must be read again
  std::string buffer_;            // the text of the last write, reused
};

// The process-wide store. init_pending_store() fixes PENDING_FILE as the
// working directory at that moment followed by logs/pendencias.json and
// creates the logs directory with any missing parents; the agent calls it
// once at start, before any other thread exists. The functions below use the
// process-wide store, created by init_pending_store() or, failing that, on
// first use (with the directory created then too).
Status init_pending_store();
const std::string& PENDING_FILE();
PendingStore& pending_store();

Json ler_pendencias();
void salvar_pendencia(const std::string& transacao_id, const Json& dados);
bool remover_pendencia(const std::string& transacao_id);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_PENDING_STORE_H_
