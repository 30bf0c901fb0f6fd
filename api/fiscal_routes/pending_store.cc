#include "api/fiscal_routes/pending_store.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "toolkit/base64.h"

namespace korvana::fiscal_routes {
namespace {

std::string JournalPathFor(const std::string& path) {
  const std::string ext = ".json";
  if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
    return path.substr(0, path.size() - ext.size()) + ".journal";
  return path + ".journal";
}

Json ParseObject(const std::string& path, const std::string& text) {
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::exception& e) {
    throw PendingStoreError("O arquivo de pendências " + path +
                            " não contém JSON válido: " + e.what());
  }
  if (!object.is_object())
    throw PendingStoreError("O arquivo de pendências " + path + " não contém um objeto JSON");
  return object;
}

// The snapshot's text: "{" members joined by ", " "}".
std::string Assemble(const std::vector<std::shared_ptr<const std::string>>& members) {
  size_t size = 2;
  for (const auto& m : members) size += m->size() + 2;
  std::string text;
  text.reserve(size);
  text += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ", ";
    text += *members[i];
  }
  text += '}';
  return text;
}

std::string ParentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

PendingStore::PendingStore(Env* env, std::string path, PendingStoreOptions options)
    : env_(env),
      path_(std::move(path)),
      journal_path_(JournalPathFor(path_)),
      options_(options),
      background_([this] { _background(); }) {}

PendingStore::~PendingStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  background_.join();
}

void PendingStore::AcquireWriter() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !writing_; });
  writing_ = true;
}

void PendingStore::ReleaseWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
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
  index_.emplace(id, std::prev(entries_.end()));
}

// The two files as the store last left them, or read again.
void PendingStore::_make_current() {
  if (loaded_) {
    bool in_flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight = snapshot_in_flight_;
    }
    FileId snapshot, journal;
    const bool same_snapshot =
        in_flight || (env_->GetFileId(path_, &snapshot).ok() && snapshot == snapshot_id_);
    // No journal yet (nothing saved since the store was opened): none may appear.
    const bool same_journal =
        env_->GetFileId(journal_path_, &journal).ok() &&
        (journal_ ? journal.exists && journal.device == journal_id_.device &&
                        journal.file == journal_id_.file && journal.size == journal_id_.size
                  : !journal.exists);
    if (!same_snapshot || !same_journal) loaded_ = false;
  }
  if (!loaded_) _recover();
}

void PendingStore::_recover() {
  loaded_ = false;
  ++generation_;
  journal_.reset();
  entries_.clear();
  index_.clear();
  lines_.clear();

  std::string jtext;
  Status js = env_->ReadFile(journal_path_, &jtext);
  if (!js.ok() && !js.IsNotFound()) throw PendingStoreError(js.message());
  journal::Parsed parsed = journal::Parse(jtext);

  // Identity first, bytes after: a change in between shows next time.
  FileId sid;
  Status s = env_->GetFileId(path_, &sid);
  if (!s.ok()) throw PendingStoreError(s.message());
  std::string text;
  s = env_->ReadFile(path_, &text);
  const bool exists = !s.IsNotFound();
  if (exists && !s.ok()) throw PendingStoreError(s.message());
  trusted_ = false;
  if (exists) {
    if (parsed.snapshot && parsed.snapshot->size == text.size() &&
        parsed.snapshot->sum == journal::Sum(text)) {
      trusted_ = journal::ScanSnapshot(text, [this](std::string id, std::string_view member) {
        _set(id, std::make_shared<const std::string>(member));
      });
      if (!trusted_) {
        entries_.clear();
        index_.clear();
      }
    }
    if (!trusted_) {
      Json object = ParseObject(path_, text);
      for (auto& [key, value] : object.items())
        _set(key, std::make_shared<const std::string>(journal::Member(key, value)));
    }
  }
  text.clear();
  text.shrink_to_fit();

  for (const auto& r : parsed.records) {
    if (r.save) {
      _set(r.id, std::make_shared<const std::string>(r.member));
    } else if (auto it = index_.find(r.id); it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
    lines_.push_back(Line{r.line, r.archive});
  }
  _recover_archives(parsed.records);

  const std::optional<journal::Mark> mark =
      parsed.header_ok ? parsed.snapshot : std::optional<journal::Mark>();
  if (!js.IsNotFound() && (!parsed.header_ok || parsed.cut)) {
    // Not the store's, or cut short by a crash: the whole records written
    // anew, so later appends follow a whole line.
    Status w = _write_journal(mark, 0);
    if (!w.ok()) throw PendingStoreError(w.message());
  } else if (js.IsNotFound()) {
    mark_ = std::nullopt;  // made by the first save
  } else {
    Status o = env_->OpenAppendFile(journal_path_, &journal_);
    if (o.ok()) o = env_->GetFileId(journal_path_, &journal_id_);
    if (!o.ok()) throw PendingStoreError(o.message());
    mark_ = mark;
  }
  snapshot_id_ = sid;
  loaded_ = true;
  if (!lines_.empty() || (exists && !trusted_)) need_compact_ = true;
}

// Every archive file a record names holds the XML of the last result saved
// with it; one that is missing or different (a crash or power cut before the
// system wrote it out) is written again, flushed.
void PendingStore::_recover_archives(const std::vector<journal::Record>& records) {
  std::map<std::string, const journal::Record*> last;
  for (const auto& r : records)
    if (r.save && !r.archive.empty()) last[r.archive] = &r;
  for (const auto& [path, r] : last) {
    try {
      Json value = Json::parse(journal::MemberValue(r->member));
      const std::string expected = nfe::Base64Decode(value.value("xmlBase64", ""));
      std::string actual;
      if (env_->ReadFile(path, &actual).ok() && actual == expected) continue;
      Status st = env_->CreateDirs(ParentOf(path));
      if (st.ok()) st = gravar_xml(env_, ArquivoXml{path, expected}, true);
      if (!st.ok()) throw std::runtime_error(st.message());
      spdlog::warn("Arquivo XML {} refeito a partir do registro de pendências", path);
    } catch (const std::exception& e) {
      spdlog::warn("Não foi possível refazer o arquivo XML {}: {}", path, e.what());
    }
  }
}

// A new journal: the header naming `mark` and the records from `from` on.
// On success the records before `from` are dropped from memory too.
Status PendingStore::_write_journal(const std::optional<journal::Mark>& mark, size_t from) {
  std::string text = journal::Header(mark);
  for (size_t i = from; i < lines_.size(); ++i) text += lines_[i].text;
  journal_.reset();
  Status s = env_->WriteFileAtomic(journal_path_, text);
  if (s.ok()) s = env_->OpenAppendFile(journal_path_, &journal_);
  if (s.ok()) s = env_->GetFileId(journal_path_, &journal_id_);
  if (!s.ok()) {
    loaded_ = false;  // read both files again next time
    return s;
  }
  lines_.erase(lines_.begin(), lines_.begin() + std::ptrdiff_t(from));
  mark_ = mark;
  return s;
}

void PendingStore::_apply(std::vector<Op*>& batch) {
  std::string records;
  const size_t before = lines_.size();
  for (Op* o : batch) {
    if (o->kind == Op::kSave) {
      _set(o->id, o->member);
      const std::string archive = o->arquivo ? o->arquivo->path : std::string();
      std::string line = journal::SaveRecord(archive, *o->member);
      records += line;
      lines_.push_back(Line{std::move(line), archive});
    } else if (o->kind == Op::kRemove) {
      auto it = index_.find(o->id);
      o->removed = it != index_.end();
      if (!o->removed) continue;
      entries_.erase(it->second);
      index_.erase(it);
      std::string line = journal::RemoveRecord(o->id);
      records += line;
      lines_.push_back(Line{std::move(line), ""});
    }
  }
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
      loaded_ = false;
      throw PendingStoreError(s.message());
    }
    need_compact_ = true;
  }
  for (Op* o : batch) {
    if (o->kind == Op::kSave && o->arquivo) o->arquivo_status = gravar_xml(env_, *o->arquivo, false);
    if (o->kind == Op::kRead) {
      o->read.reserve(entries_.size());
      for (const auto& e : entries_) o->read.push_back(e.member);
    }
    if (o->kind == Op::kGet) {
      if (auto it = index_.find(o->id); it != index_.end()) o->read.push_back(it->second->member);
    }
  }
}

// Group commit: every operation joins a queue; one caller at a time (the
// writer) takes the whole queue, applies it in order, appends its records
// with one write and one fdatasync, and only then are they done.
void PendingStore::Submit(Op* op) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(op);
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
  if (!op->error.empty()) throw PendingStoreError(op->error);
}

Json PendingStore::ler_pendencias() {
  Op op;
  op.kind = Op::kRead;
  Submit(&op);
  if (op.read.empty()) return Json::object();
  return Json::parse(Assemble(op.read));
}

std::optional<Json> PendingStore::ler_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kGet;
  op.id = transacao_id;
  Submit(&op);
  if (op.read.empty()) return std::nullopt;
  return Json::parse(journal::MemberValue(*op.read.front()));
}

void PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  Op op;
  op.id = transacao_id;
  op.member = std::make_shared<const std::string>(journal::Member(transacao_id, dados));
  Submit(&op);
}

Status PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados,
                                      const ArquivoXml& arquivo) {
  Op op;
  op.id = transacao_id;
  op.member = std::make_shared<const std::string>(journal::Member(transacao_id, dados));
  op.arquivo = &arquivo;
  Submit(&op);
  return op.arquivo_status;
}

bool PendingStore::remover_pendencia(const std::string& transacao_id) {
  Op op;
  op.kind = Op::kRemove;
  op.id = transacao_id;
  Submit(&op);
  return op.removed;
}

// Rewrites the snapshot from memory. The writer's part is held only to take
// the entries and, afterwards, to start the new journal; the snapshot is
// written and flushed meanwhile, while saves go on appending.
void PendingStore::_compact() {
  std::vector<std::shared_ptr<const std::string>> members;
  std::set<std::string> archives;
  size_t upto = 0;
  uint64_t generation = 0;
  AcquireWriter();
  try {
    _make_current();
    FileId now;
    const bool absent = env_->GetFileId(path_, &now).ok() && !now.exists;
    if (lines_.empty() && (trusted_ || (absent && entries_.empty()))) {
      ReleaseWriter();
      return;
    }
    members.reserve(entries_.size());
    for (const auto& e : entries_) members.push_back(e.member);
    upto = lines_.size();
    for (size_t i = 0; i < upto; ++i)
      if (!lines_[i].archive.empty()) archives.insert(lines_[i].archive);
    generation = generation_;
  } catch (...) {
    ReleaseWriter();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_in_flight_ = true;
  }
  ReleaseWriter();

  const auto start = std::chrono::steady_clock::now();
  const std::string text = Assemble(members);
  members.clear();
  Status s = env_->WriteFileAtomic(path_, text);
  if (s.ok()) {
    // The archive files of the records about to be dropped, and the
    // directories that name them, go to disk first.
    std::set<std::string> paths;
    for (const auto& a : archives) {
      paths.insert(a);
      paths.insert(ParentOf(a));
      paths.insert(ParentOf(ParentOf(a)));
    }
    if (!paths.empty()) (void)env_->SyncPaths({paths.begin(), paths.end()});
  }
  last_compact_ns_ = (std::chrono::steady_clock::now() - start).count();

  AcquireWriter();
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_in_flight_ = false;
  }
  if (s.ok()) {
    Status id = env_->GetFileId(path_, &snapshot_id_);
    if (!id.ok()) loaded_ = false;
    if (generation == generation_ && loaded_) {
      Status w = _write_journal(journal::Mark{text.size(), journal::Sum(text)}, upto);
      if (w.ok()) trusted_ = true;
      if (!w.ok()) s = w;
    } else {
      need_compact_ = true;  // read again meanwhile: once more, over that state
    }
  }
  ReleaseWriter();
  if (!s.ok()) throw PendingStoreError(s.message());
}

void PendingStore::compactar() {
  std::lock_guard<std::mutex> guard(compact_mu_);
  _compact();
}

void PendingStore::_background() {
  AcquireWriter();
  try {
    _make_current();
  } catch (const std::exception& e) {
    spdlog::warn("Arquivo de pendências ilegível: {}", e.what());
  }
  ReleaseWriter();

  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    cv_.wait(lock, [this] { return stop_ || dirty_; });
    if (stop_) break;
    const auto delay = std::max<std::chrono::steady_clock::duration>(
        options_.compact_delay, std::chrono::steady_clock::duration(10 * last_compact_ns_.load()));
    cv_.wait_for(lock, delay, [this] { return stop_; });
    if (stop_) break;
    dirty_ = false;
    lock.unlock();
    try {
      compactar();
    } catch (const std::exception& e) {
      spdlog::warn("Falha ao regravar o arquivo de pendências: {}", e.what());
    }
    lock.lock();
  }
}

namespace {

std::once_flag g_once;
Status g_init_status;
std::string g_pending_file;
PendingStore* g_store = nullptr;  // lives for the process

}  // namespace

Status init_pending_store() {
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
  return *g_store;
}

Json ler_pendencias() { return pending_store().ler_pendencias(); }

std::optional<Json> ler_pendencia(const std::string& transacao_id) {
  return pending_store().ler_pendencia(transacao_id);
}

void salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  pending_store().salvar_pendencia(transacao_id, dados);
}

Status salvar_pendencia(const std::string& transacao_id, const Json& dados,
                        const ArquivoXml& arquivo) {
  return pending_store().salvar_pendencia(transacao_id, dados, arquivo);
}

bool remover_pendencia(const std::string& transacao_id) {
  return pending_store().remover_pendencia(transacao_id);
}

}  // namespace korvana::fiscal_routes
