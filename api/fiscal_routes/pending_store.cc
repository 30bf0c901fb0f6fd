/*
 * Keeps results in memory as an ordered list with an index by id, and makes changes durable by
 * appending records to a journal beside the snapshot file. Public calls build an Op on their own
 * stack and pass it to _submit, where one caller becomes the writer and runs _make_current and
 * _apply for the whole queue. The flag writing_, guarded by mu_, gives one thread at a time the
 * right to touch the entries and the journal; the lock itself is not held during disk work. A
 * written batch marks the store dirty for the background thread. The end of the file holds the
 * process-wide store, created once.
 */
#include "api/fiscal_routes/pending_store.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <utility>

namespace korvana::fiscal_routes {
namespace {

// "logs/pendencias.json" gives "logs/pendencias.journal". A name without that ending, or
// consisting of it alone, gets ".journal" added at the end.
std::string JournalPathFor(const std::string& path) {
  const std::string ext = ".json";
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size()) + ".journal";
  return path + ".journal";
}

}  // namespace

// The journal path comes from path_, since the parameter has been moved from. The thread starts
// during initialisation, so members it uses must be declared ahead of background_.
PendingStore::PendingStore(Env* env, std::string path, PendingStoreOptions options)
    : env_(env),
      path_(std::move(path)),
      journal_path_(JournalPathFor(path_)),
      options_(options),
      background_([this] { _background(); }) {}

PendingStore::~PendingStore() {
  {
    // Set under mu_ so that a thread which has just tested stop_ cannot go to sleep and miss the
    // notification.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  background_.join();
}

// Takes the same flag as _submit, so its holder and a batch exclude each other.
void PendingStore::_acquire_writer() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !writing_; });
  writing_ = true;
}

void PendingStore::_release_writer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    // need_compact_ belongs to the current writer; it is handed over as dirty_ here, under mu_,
    // where other threads may read it.
    if (need_compact_) dirty_ = true;
    need_compact_ = false;
  }
  cv_.notify_all();
}

void PendingStore::_set(const std::string& id, std::shared_ptr<const std::string> member) {
  auto it = index_.find(id);
  if (it != index_.end()) {
    it->second->member = std::move(member);  // a replaced entry keeps its place
    return;
  }
  entries_.push_back(Entry{id, std::move(member)});
  // index_ keeps iterators into entries_, which must therefore stay valid while other entries come
  // and go.
  index_.emplace(id, std::prev(entries_.end()));
}

// Logs once per crossing. With a mark of 1000 it warns at 1000 and is armed again only at 899, so
// a count hovering around the mark does not fill the log.
void PendingStore::_watch_high_water() {
  const size_t n = entries_.size(), mark = options_.high_water;
  if (!over_high_water_ && n >= mark) {
    over_high_water_ = true;
    spdlog::warn("{}", pending_warning(n, mark));
  } else if (over_high_water_ && n < mark - mark / 10) {
    over_high_water_ = false;
    spdlog::info("Resultados pendentes de novo abaixo do limite de alerta: {} aguardam confirmação",
                 n);
  }
}

void PendingStore::_apply(std::vector<Op*>& batch) {
  std::string records;
  const size_t before = lines_.size();
  // Memory changes first, in queue order, so a removal finds an entry saved earlier in the same
  // batch.
  for (Op* o : batch) {
    if (o->kind == Op::kSave) {
      _set(o->id, o->member);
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
  // Reads, and removals that found nothing, produce no records and cause no write here.
  if (!records.empty()) {
    Status s;
    if (!journal_) {
      s = _write_journal(mark_, 0);  // the first records make the journal
    } else {
      s = journal_->Append(records);
      if (s.ok()) s = journal_->Sync();
      if (s.ok()) journal_id_.size += records.size();
    }
    if (!s.ok()) {
      // Nothing of this batch counts: memory is read again from disk, and the
      // journal is rewritten without its records when the disk allows.
      lines_.resize(before);
      if (journal_) (void)_write_journal(mark_, 0);
      // Memory already holds the failed changes, so it must not be used again before a reload.
      loaded_ = false;
      throw PendingStoreError(s.message());
    }
    need_compact_ = true;
    _watch_high_water();
  }
  // Reached only once the records are on disk. Reads see the state after the whole batch,
  // including changes queued behind them. A failed archive write is reported in arquivo_status and
  // does not fail the save.
  for (Op* o : batch) {
    if (o->kind == Op::kSave && o->arquivo) o->arquivo_status = gravar_xml(env_, *o->arquivo, false);
    if (o->kind == Op::kRead) {
      o->read.reserve(entries_.size());
      for (const auto& e : entries_) o->read.push_back(e.member);
    }
    if (o->kind == Op::kCount) o->count = entries_.size();
    if (o->kind == Op::kGet) {
      if (auto it = index_.find(o->id); it != index_.end()) o->read.push_back(it->second->member);
    }
  }
}

// Group commit: every operation joins a queue; one caller at a time (the
// writer) takes the whole queue, applies it in order, appends its records
// with one write and one fdatasync, and only then are they done.
void PendingStore::_submit(Op* op) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(op);
  // A batch marks its operations done before writing_ is cleared, so an unfinished op that finds
  // no writer is still in queue_ and will be in the batch taken here.
  while (!op->done) {
    if (writing_) {
      cv_.wait(lock);
      continue;
    }
    std::vector<Op*> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    std::string error;
    try {
      _make_current();
      _apply(batch);
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    for (Op* o : batch) {
      o->error = error;
      o->done = true;
    }
    writing_ = false;
    if (need_compact_) dirty_ = true;
    need_compact_ = false;
    cv_.notify_all();
  }
  // A batch succeeds or fails as one, so reads that shared it throw too.
  if (!op->error.empty()) throw PendingStoreError(op->error);
}

Json PendingStore::ler_pendencias() {
  Op op;
  op.kind = Op::kRead;
  _submit(&op);
  if (op.read.empty()) return Json::object();
  // Joined and parsed outside the writer's turn. The shared pointers keep these texts alive even
  // if an entry is replaced meanwhile.
  return Json::parse(journal::snapshot(op.read));
}

std::optional<Json> PendingStore::ler_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kGet;
  op.id = transacao_id;
  _submit(&op);
  if (op.read.empty()) return std::nullopt;
  return Json::parse(journal::member_value(*op.read.front()));
}

void PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  // kind is not set, so its default has to be kSave. The value is turned into text before
  // queueing, which keeps that work out of the writer's turn.
  Op op;
  op.id = transacao_id;
  op.member = std::make_shared<const std::string>(journal::member(transacao_id, dados));
  _submit(&op);
}

Status PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados,
                                      const ArquivoXml& arquivo) {
  Op op;
  op.id = transacao_id;
  op.member = std::make_shared<const std::string>(journal::member(transacao_id, dados));
  // A plain pointer is enough, because _submit returns only after the batch is over.
  op.arquivo = &arquivo;
  _submit(&op);
  return op.arquivo_status;
}

bool PendingStore::remover_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kRemove;
  op.id = transacao_id;
  _submit(&op);
  return op.removed;
}

size_t PendingStore::count() {
  Op op;
  op.kind = Op::kCount;
  _submit(&op);
  return op.count;
}

namespace {

std::once_flag g_once;
Status g_init_status;
std::string g_pending_file;
std::atomic<PendingStore*> g_store{nullptr};  // lives for the process

}  // namespace

Status init_pending_store() {
  // The path is fixed by the first call; a later change of directory does not move it. If the
  // working directory cannot be read, the path stays relative. The store is created even when the
  // directory could not be, and the status is kept for later callers.
  std::call_once(g_once, [] {
    std::filesystem::path logs = "logs";
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) logs = cwd / "logs";
    g_pending_file = (logs / "pendencias.json").string();
    g_init_status = Env::Default()->CreateDirs(logs.string());
    g_store = new PendingStore(Env::Default(), g_pending_file);
  });
  return g_init_status;
}

const std::string& PENDING_FILE() {
  init_pending_store();
  return g_pending_file;
}

PendingStore& pending_store() {
  init_pending_store();
  return *g_store.load();
}

// Null until the store has been initialised; unlike pending_store(), it creates nothing.
PendingStore* opened_pending_store() { return g_store.load(); }

}  // namespace korvana::fiscal_routes
