/*
 * Runs saves, removals, reads and counts of pending results by queueing each as an Op and letting
 * one calling thread apply the whole queue as a batch. submit() chooses that thread through
 * writing_, brings memory up to date with make_current() and passes the batch to apply(), which
 * changes the entries, writes the journal and fills in the answers. Entries sit in a list, with a
 * hash index of iterators into it, and belong to whoever holds the writer's part. The public
 * operations keep their Op on the stack, which works because submit() returns only once it is
 * done.
 */
#include "core/store/pending_store.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <utility>

namespace korvana::store {
namespace {

// Text the store wrote itself (journal records are checked by their sums, not
// parsed): as JSON, or Corruption when it is none.
StatusOr<Json> parse_stored(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Status::Corruption(std::string("Registro de pendências ilegível: ") + e.what());
  }
}

std::string journal_path_for(const std::string& path) {
  const std::string ext = ".json";
  // "logs/pendencias.json" becomes "logs/pendencias.journal". A path that is nothing but ".json"
  // fails the strict size test and gets the suffix appended.
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size()) + ".journal";
  return path + ".journal";
}

}  // namespace

// Members are built in declaration order: path_ is ready before journal_path_ is derived from it,
// and background_ comes last so its thread finds the mutex and the other fields constructed. Keep
// that order in the class.
PendingStore::PendingStore(Env* env, std::string path, PendingStoreOptions options)
    : env_(env),
      path_(std::move(path)),
      journal_path_(journal_path_for(path_)),
      options_(options),
      background_([this] { background(); }) {}

PendingStore::~PendingStore() {
  {
    // Setting stop_ under the mutex keeps a waiter from testing it and then sleeping through the
    // notification. The join must end before the members go away.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  background_.join();
}

void PendingStore::acquire_writer() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !writing_; });
  writing_ = true;
}

void PendingStore::release_writer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    // need_compact_ belongs to the writer and dirty_ to the mutex, so the request is handed across
    // here, while both are held, and cleared to be passed on once.
    if (need_compact_) dirty_ = true;
    need_compact_ = false;
  }
  // Waiting callers and the background thread share cv_, so waking just one could pick a thread
  // that cannot proceed.
  cv_.notify_all();
}

void PendingStore::set(const std::string& id, std::shared_ptr<const std::string> member) {
  auto it = index_.find(id);
  if (it != index_.end()) {
    it->second->member = std::move(member);  // a replaced entry keeps its place
    return;
  }
  entries_.push_back(Entry{id, std::move(member)});
  // List iterators survive insertions and the removal of other entries, which is what lets the
  // index keep them.
  index_.emplace(id, std::prev(entries_.end()));
}

void PendingStore::watch_high_water() {
  const size_t n = entries_.size(), mark = options_.high_water;
  if (!over_high_water_ && n >= mark) {
    over_high_water_ = true;
    // The gap between the two thresholds stops repeated log lines when the count hovers at the
    // mark: with a mark of 100 it warns at 100 and re-arms at 89. Below a mark of 10 the integer
    // division gives 0 and the gap vanishes.
    spdlog::warn("{}", pending_warning(n, mark));
  } else if (over_high_water_ && n < mark - mark / 10) {
    over_high_water_ = false;
    spdlog::info("Resultados pendentes de novo abaixo do limite de alerta: {} aguardam confirmação",
                 n);
  }
}

Status PendingStore::apply(std::vector<Op*>& batch) {
  std::string records;
  // Where this batch's lines begin, so that a failed write can drop them again.
  const size_t before = lines_.size();
  // Memory changes first and in queue order, so a removal finds an entry saved earlier in the same
  // batch; both records are then written.
  for (Op* o : batch) {
    if (o->kind == Op::kSave) {
      set(o->id, o->member);
      const std::string archive = o->arquivo ? o->arquivo->path : std::string();
      std::string line = journal::save_record(archive, *o->member);
      records += line;
      lines_.push_back(Line{std::move(line), archive});
    } else if (o->kind == Op::kRemove) {
      auto it = index_.find(o->id);
      o->removed = it != index_.end();
      if (!o->removed) continue;
      entries_.erase(it->second);
      index_.erase(it);
      std::string line = journal::remove_record(o->id);
      records += line;
      lines_.push_back(Line{std::move(line), ""});
    }
  }
  if (!records.empty()) {
    Status s;
    if (!journal_) {
      s = write_journal(mark_, 0);  // the first records make the journal
    } else {
      s = journal_->Append(records);
      if (s.ok()) s = journal_->Sync();
      // The expected size follows the store's own append, so that the file comparison does not
      // take it for someone else's change.
      if (s.ok()) journal_id_.size += records.size();
    }
    if (!s.ok()) {
      // Nothing of this batch counts: memory is read again from disk, and the
      // journal is rewritten without its records when the disk allows.
      lines_.resize(before);
      if (journal_) (void)write_journal(mark_, 0);
      loaded_ = false;
      return s;
    }
    need_compact_ = true;
    watch_high_water();
  }
  // A second pass, reached only when the records are on disk or there were none. Its answers show
  // the state after the whole batch, so a read queued ahead of a save in the same batch also
  // returns that save.
  for (Op* o : batch) {
    if (o->kind == Op::kSave && o->arquivo) o->arquivo_status = gravar_xml(env_, *o->arquivo, false);
    if (o->kind == Op::kRead) {
      o->read.reserve(entries_.size());
      // Copies pointers, not text. A later save swaps the entry's pointer and leaves the old
      // string intact, so the reader can use it after the writer has moved on.
      for (const auto& e : entries_) o->read.push_back(e.member);
    }
    if (o->kind == Op::kCount) o->count = entries_.size();
    if (o->kind == Op::kGet) {
      if (auto it = index_.find(o->id); it != index_.end()) o->read.push_back(it->second->member);
    }
  }
  return Status::OK();
}

// Group commit: every operation joins a queue; one caller at a time (the
// writer) takes the whole queue, applies it in order, appends its records
// with one write and one fdatasync, and only then are they done.
Status PendingStore::submit(Op* op) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(op);
  while (!op->done) {
    if (writing_) {
      cv_.wait(lock);
      continue;
    }
    std::vector<Op*> batch;
    // The caller's own op is still queued here: it is not done and nobody is writing, so no other
    // batch can hold it.
    batch.swap(queue_);
    writing_ = true;
    // Disk work runs without the mutex, so other callers can queue up meanwhile and form the next
    // batch.
    lock.unlock();
    Status status = make_current();
    if (status.ok()) status = apply(batch);
    lock.lock();
    for (Op* o : batch) {
      // A failure is shared by the whole batch. The ops live on their callers' stacks, so they
      // must not be touched once the mutex is released after done is set.
      o->status = status;
      o->done = true;
    }
    writing_ = false;
    if (need_compact_) dirty_ = true;
    need_compact_ = false;
    cv_.notify_all();
  }
  return op->status;
}

StatusOr<Json> PendingStore::ler_pendencias() {
  Op op;
  op.kind = Op::kRead;
  if (Status s = submit(&op); !s.ok()) return s;
  if (op.read.empty()) return Json::object();
  return parse_stored(journal::snapshot(op.read));
}

StatusOr<std::optional<Json>> PendingStore::ler_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kGet;
  op.id = transacao_id;
  if (Status s = submit(&op); !s.ok()) return s;
  if (op.read.empty()) return std::nullopt;
  StatusOr<Json> value = parse_stored(journal::member_value(*op.read.front()));
  if (!value.ok()) return value.status();
  return std::optional<Json>(std::move(value).value());
}

Status PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  Op op;
  op.id = transacao_id;
  // The result is turned into text on the caller's own thread before queueing, which keeps that
  // work out of the writer's part.
  op.member = std::make_shared<const std::string>(journal::member(transacao_id, dados));
  return submit(&op);
}

Status PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados,
                                      const ArquivoXml& arquivo) {
  Op op;
  op.id = transacao_id;
  op.member = std::make_shared<const std::string>(journal::member(transacao_id, dados));
  // Borrowed, not copied; the reference outlives the op because submit() blocks.
  op.arquivo = &arquivo;
  if (Status s = submit(&op); !s.ok()) return s;
  if (!op.arquivo_status.ok()) avisar_falha_xml(op.arquivo_status.message());
  return Status::OK();
}

StatusOr<bool> PendingStore::remover_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kRemove;
  op.id = transacao_id;
  if (Status s = submit(&op); !s.ok()) return s;
  return op.removed;
}

// Goes through the queue like a read instead of looking at entries_ directly, which only the
// writer may touch; it can therefore fail when the files cannot be read.
StatusOr<size_t> PendingStore::count() {
  Op op;
  op.kind = Op::kCount;
  if (Status s = submit(&op); !s.ok()) return s;
  return op.count;
}

}  // namespace korvana::store
