#include "api/fiscal_routes/pending_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvana::fiscal_routes {
namespace {

// What tells one version of a file from another without reading it: a
// rename gives a new inode, a write in place a new size or modification time.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileId& o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The file's identity now; nullopt when it cannot be told (an error other
// than a missing file), which makes the caller read the file.
std::optional<FileId> Identify(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;  // no POSIX identity here: the file is read each time
#else
  struct stat st;
  FileId id;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return id;
    return std::nullopt;
  }
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
#endif
}

std::string Member(const std::string& key, const Json& value) {
  std::string text = dumps_ascii(Json(key));
  text += ": ";
  text += dumps_ascii(value);
  return text;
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

}  // namespace

// What the store last wrote, or last read, and how to tell whether the file
// is still that.
struct PendingStore::Cache {
  using Entries = std::list<std::pair<std::string, std::string>>;  // id, "id": value text
  Entries entries;
  std::unordered_map<std::string, Entries::iterator> index;
  std::optional<FileId> id;  // Env::Default(): the file's identity; nullopt: unknown
  bool exists = false;       // other Envs: whether the file existed ...
  std::string bytes;         // ... and its bytes

  void set(const std::string& key, std::string member) {
    auto it = index.find(key);
    if (it != index.end()) {
      it->second->second = std::move(member);
    } else {
      entries.emplace_back(key, std::move(member));
      index.emplace(key, std::prev(entries.end()));
    }
  }
};

PendingStore::PendingStore(Env* env, std::string path) : env_(env), path_(std::move(path)) {}
PendingStore::~PendingStore() = default;

bool PendingStore::cache_current_locked() const {
  if (!cache_) return false;
  if (env_ == Env::Default()) {
    std::optional<FileId> now = Identify(path_);
    return now && cache_->id && *now == *cache_->id;
  }
  std::string text;
  Status s = env_->ReadFile(path_, &text);
  if (IsNotFound(s)) return !cache_->exists;
  return s.ok() && cache_->exists && text == cache_->bytes;
}

void PendingStore::load_locked() {
  if (cache_current_locked()) return;
  cache_.reset();
  auto cache = std::make_unique<Cache>();
  // Identity first, bytes after: a change in between shows as a different
  // identity next time, and the file is read again then.
  if (env_ == Env::Default()) cache->id = Identify(path_);
  std::string text;
  Status s = env_->ReadFile(path_, &text);
  if (IsNotFound(s)) {
    cache->exists = false;
  } else if (!s.ok()) {
    throw PendingStoreError(s.message());
  } else {
    Json object = ParseObject(path_, text);
    for (auto& [key, value] : object.items()) cache->set(key, Member(key, value));
    cache->exists = true;
    if (env_ != Env::Default()) cache->bytes = std::move(text);
  }
  cache_ = std::move(cache);
}

void PendingStore::write_locked() {
  size_t size = 2;
  for (const auto& e : cache_->entries) size += e.second.size() + 2;
  // One buffer kept across writes: a file of many results is assembled
  // without fresh pages from the allocator each time.
  std::string& text = buffer_;
  text.clear();
  text.reserve(size);
  text += '{';
  bool first = true;
  for (const auto& e : cache_->entries) {
    if (!first) text += ", ";
    first = false;
    text += e.second;
  }
  text += '}';
  Status s = env_->WriteFileAtomic(path_, text);
  if (!s.ok()) {
    cache_.reset();  // the file holds what it held before; read it next time
    throw PendingStoreError(s.message());
  }
  if (env_ == Env::Default()) {
    // Taken just after the rename; a file of another size there is already
    // someone else's, read it next time.
    cache_->id = Identify(path_);
    if (!cache_->id || !cache_->id->exists || size_t(cache_->id->size) != text.size())
      cache_.reset();
  } else {
    cache_->exists = true;
    cache_->bytes = text;
  }
}

Json PendingStore::ler_pendencias() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return !writing_; });
  std::string text;
  Status s = env_->ReadFile(path_, &text);
  if (IsNotFound(s)) return Json::object();
  if (!s.ok()) throw PendingStoreError(s.message());
  return ParseObject(path_, text);
}

// Group commit: every save or removal joins a queue; one caller at a time (the
// leader) takes the whole queue, applies it in order to the remembered file,
// writes and syncs the file once for all of them, and only then are they
// done. A caller returns after the write that holds its change, so nothing is
// reported saved before it is on disk; callers that arrive during a write go
// into the next one instead of waiting for a write each.
void PendingStore::Submit(Op* op) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(op);
  while (!op->done) {
    if (writing_) {
      idle_.wait(lock);
      continue;
    }
    // Lead: take everything queued so far, ours included.
    std::vector<Op*> batch;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    std::string error;
    try {
      load_locked();  // cache_ is touched only by the one writer
      bool changed = false;
      for (Op* o : batch) {
        if (o->remove) {
          auto it = cache_->index.find(o->id);
          o->removed = it != cache_->index.end();
          if (o->removed) {
            cache_->entries.erase(it->second);
            cache_->index.erase(it);
            changed = true;
          }
        } else {
          cache_->set(o->id, std::move(o->member));
          changed = true;
        }
      }
      if (changed) write_locked();
    } catch (const std::exception& e) {
      error = e.what();
      cache_.reset();  // the file holds what it held before; read it next time
    }
    lock.lock();
    for (Op* o : batch) {
      o->error = error;
      o->done = true;
    }
    writing_ = false;
    idle_.notify_all();
  }
  if (!op->error.empty()) throw PendingStoreError(op->error);
}

void PendingStore::salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  Op op;
  op.id = transacao_id;
  op.member = Member(transacao_id, dados);
  Submit(&op);
}

bool PendingStore::remover_pendencia(const std::string& transacao_id) {
  Op op;
  op.remove = true;
  op.id = transacao_id;
  Submit(&op);
  return op.removed;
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

void salvar_pendencia(const std::string& transacao_id, const Json& dados) {
  pending_store().salvar_pendencia(transacao_id, dados);
}

bool remover_pendencia(const std::string& transacao_id) {
  return pending_store().remover_pendencia(transacao_id);
}

}  // namespace korvana::fiscal_routes
