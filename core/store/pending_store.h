// The pending results store: the result of every emission under its
// transaction id, kept until the front end acknowledges it.
//
// Two files in the same directory:
//  - logs/pendencias.json, the snapshot: one JSON object from transaction id
//    to FiscalResult, in the single-line ASCII form of dumps_ascii, the file
//    front ends and support technicians read. It is only ever replaced
//    atomically (temporary file, fsync, rename, fsync of the directory), so a
//    reader that opens it at any moment finds a whole, valid object.
//  - logs/pendencias.journal, the journal (format in pending_journal.h): every
//    save and removal since the snapshot was last written, one record each.
//
// Durability: a save or removal returns once its record is appended to the
// journal and flushed (one fdatasync); the snapshot is not touched. A
// background thread rewrites the snapshot from memory a little later (at
// the earliest `compact_delay` after a change, and no sooner than ten times
// the last rewrite's duration after the previous one, so rewriting a large
// store takes at most about a tenth of the disk's time) and then starts a
// new journal holding only the records written meanwhile. The snapshot thus
// lags the journal by that delay while the agent runs; the whole current
// state is always what ler_pendencias() returns. Records are blind sets and
// removals, so replaying a journal over a snapshot that already holds some
// of its records gives the same state: a crash between the two replacements
// loses nothing.
//
// The archive file of a save: a save may carry the XML archive file of the
// result (ArquivoXml, whose bytes are the Base64-decoded xmlBase64 of the
// result). Its path goes into the save's record and the file is written,
// atomically but without its own fsync, once the record is on disk. The
// record therefore holds all that is needed to write the file again: when
// the store opens, every archive file named by a journal record is compared
// with the result's XML and rewritten (flushed) when it is missing or
// different. Before a rewrite of the snapshot drops records, the archive
// files they name are flushed. So each sale costs one flushed write for
// both its result and its archive file.
//
// Opening: the store reads both files on its background thread as soon as
// it is made; operations wait for that. A snapshot whose size and SHA-256 sum are
// those the journal's header names was written by the store and is split
// into its entries without parsing the results (tens of milliseconds for
// 10,000 results); any other snapshot (an older agent's, an edited one) is
// parsed as JSON once. A journal cut short by a crash is truncated to its
// last whole record.
//
// Changes behind the store's back: before each batch of operations the
// store compares both files with what it last wrote (Env::GetFileId). A
// snapshot replaced, edited or removed by someone else becomes the new base:
// it is read again and the journal's records, which it cannot know, are
// replayed over it. A snapshot that cannot be read, or whose text is not a
// JSON object, makes every operation fail (its Status says why) and is left
// exactly as it was; so does a journal that cannot be written.
//
// Thread-safety: operations may be called from any thread. One caller at a
// time (the writer) applies the operations queued so far, in arrival order,
// appends their records with one write and one fdatasync (group commit) and
// returns each of them only once that is done (or failed: then each of them
// returns that failure and the state is read again from disk). Reads are queued the same
// way and see every change that arrived before them.
// Ownership: a store does not own its Env, which must outlive it; the
// destructor stops the background thread (the journal already holds every
// change, nothing is lost by not rewriting the snapshot).
#ifndef KORVANA_CORE_STORE_PENDING_STORE_H_
#define KORVANA_CORE_STORE_PENDING_STORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/store/pending_journal.h"
#include "core/store/pending_warning.h"
#include "core/store/xml_archive.h"
#include "core/config/json.h"
#include "port/env.h"
#include "port/status.h"
#include "port/status_or.h"

namespace korvana::store {

struct PendingStoreOptions {
  // The earliest rewrite of the snapshot after a change.
  std::chrono::milliseconds compact_delay{200};
  // The high-water mark of results waiting (pending_warning.h): crossing it
  // upwards logs one WARNING; falling below nine tenths of it again logs one
  // INFO line and re-arms the warning.
  size_t high_water = kPendingHighWater;
};

class PendingStore {
 public:
  // `path` is the snapshot (…/pendencias.json); the journal is the same name
  // with ".journal" for ".json". The directory must exist.
  PendingStore(Env* env, std::string path, PendingStoreOptions options = {});
  ~PendingStore();
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;

  // The Env the store writes through (the archive files of its saves too).
  Env* env() const { return env_; }
  const std::string& path() const { return path_; }
  const std::string& journal_path() const { return journal_path_; }

  // Every operation returns its failure as a Status: the files cannot be
  // read or written, or the snapshot is not a JSON object.

  // The whole current state (transaction id to result); {} when empty.
  StatusOr<Json> ler_pendencias();
  // The stored result of one transaction id, or nothing; costs the same
  // however many results wait.
  StatusOr<std::optional<Json>> ler_pendencia(const std::string& transacao_id);

  // Stores `dados` under `transacao_id`, replacing any entry of that id.
  Status salvar_pendencia(const std::string& transacao_id, const Json& dados);
  // The same, writing `arquivo` with the save (see above). The archive
  // file's own write does not fail the save: when it fails, the line
  // "Erro ao salvar XML no disco: {error}" goes to standard output (as the
  // archive's writes report it) and the store writes the file again when it
  // next opens.
  Status salvar_pendencia(const std::string& transacao_id, const Json& dados,
                          const ArquivoXml& arquivo);

  // Removes the entry of `transacao_id`; false, writing nothing, when there
  // is no such entry.
  StatusOr<bool> remover_pendencia(const std::string& transacao_id);

  // How many results wait.
  StatusOr<size_t> count();
  size_t high_water() const { return options_.high_water; }

  // Rewrites the snapshot now when it lacks anything the journal holds, and
  // starts an empty journal.
  Status compact();

 private:
  struct Op {
    enum Kind { kSave, kRemove, kRead, kGet, kCount } kind = kSave;
    std::string id;
    std::shared_ptr<const std::string> member;  // a save's "id": value text
    const ArquivoXml* arquivo = nullptr;
    bool removed = false;
    size_t count = 0;  // a count's answer
    std::vector<std::shared_ptr<const std::string>> read;  // a read's (or get's) members
    Status arquivo_status;
    bool done = false;
    Status status;  // how the batch went
  };
  struct Entry {
    std::string id;
    std::shared_ptr<const std::string> member;
  };
  struct Line {
    std::string text;     // the record, "\n" included
    std::string archive;  // the archive file it names, or empty
  };

  // pending_store.cc: the group commit and the operations.
  Status submit(Op* op);
  void acquire_writer();
  void release_writer();
  // Held by the writer only.
  Status apply(std::vector<Op*>& batch);
  void set(const std::string& id, std::shared_ptr<const std::string> member);
  void watch_high_water();  // the log lines of options_.high_water
  // pending_store_open.cc: reading the files, the archive files, a new journal.
  Status make_current();  // recovers when needed
  Status recover();
  void recover_archives(const std::vector<journal::Record>& records);
  Status write_journal(const std::optional<journal::Mark>& mark, size_t from);
  // pending_store_compact.cc: the rewrite of the snapshot, the background thread.
  Status rewrite_snapshot();
  void background();

  Env* const env_;
  const std::string path_;
  const std::string journal_path_;
  const PendingStoreOptions options_;

  std::mutex mu_;                 // guards the fields up to the next comment
  std::condition_variable cv_;    // writer released, work for the background
  std::vector<Op*> queue_;
  bool writing_ = false;          // someone holds the writer's part
  bool snapshot_in_flight_ = false;  // a rewrite of the snapshot is under way
  bool dirty_ = false;            // the journal holds records the snapshot lacks
  bool stop_ = false;

  // The writer's state: touched only while holding the writer's part.
  bool loaded_ = false;
  bool trusted_ = false;       // the snapshot on disk is the one the header names
  bool need_compact_ = false;  // handed to dirty_ when the writer's part is released
  uint64_t generation_ = 0;    // one more at every read of the files
  bool over_high_water_ = false;  // the high-water warning has been logged
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::unique_ptr<AppendFile> journal_;
  FileId snapshot_id_;
  FileId journal_id_;
  std::optional<journal::Mark> mark_;  // the journal header's snapshot
  std::vector<Line> lines_;            // the journal's records, in order

  std::mutex compact_mu_;  // one rewrite of the snapshot at a time
  std::atomic<int64_t> last_compact_ns_{0};  // how long the last rewrite took
  std::thread background_;
};

}  // namespace korvana::store

#endif  // KORVANA_CORE_STORE_PENDING_STORE_H_
