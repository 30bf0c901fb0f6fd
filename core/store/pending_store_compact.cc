// The background rewrite of the snapshot and the new journal after it.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "core/store/pending_store.h"

namespace korvana::store {

// Rewrites the snapshot from memory. The writer's part is held only to take
// the entries and, afterwards, to start the new journal; the snapshot is
// written and flushed meanwhile, while saves go on appending.
Status PendingStore::rewrite_snapshot() {
  std::vector<std::shared_ptr<const std::string>> members;
  std::set<std::string> archives;
  acquire_writer();
  if (Status current = make_current(); !current.ok()) {
    release_writer();
    return current;
  }
  FileId now;
  const bool absent = env_->GetFileId(path_, &now).ok() && !now.exists;
  if (lines_.empty() && (trusted_ || (absent && entries_.empty()))) {
    release_writer();
    return Status::OK();
  }
  members.reserve(entries_.size());
  for (const auto& e : entries_) members.push_back(e.member);
  const size_t upto = lines_.size();
  for (size_t i = 0; i < upto; ++i)
    if (!lines_[i].archive.empty()) archives.insert(lines_[i].archive);
  const uint64_t generation = generation_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_in_flight_ = true;
  }
  release_writer();

  const auto start = std::chrono::steady_clock::now();
  const std::string text = journal::snapshot(members);
  members.clear();
  Status s = env_->WriteFileAtomic(path_, text);
  if (s.ok()) {
    // The archive files of the records about to be dropped, and the
    // directories that name them, go to disk first.
    std::set<std::string> paths;
    for (const auto& a : archives) {
      paths.insert(a);
      paths.insert(DirName(a));
      paths.insert(DirName(DirName(a)));
    }
    if (!paths.empty()) (void)env_->SyncPaths({paths.begin(), paths.end()});
  }
  last_compact_ns_ = (std::chrono::steady_clock::now() - start).count();

  acquire_writer();
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_in_flight_ = false;
  }
  if (s.ok()) {
    Status id = env_->GetFileId(path_, &snapshot_id_);
    if (!id.ok()) loaded_ = false;
    if (generation == generation_ && loaded_) {
      Status w = write_journal(journal::Mark{text.size(), journal::sum(text)}, upto);
      if (w.ok()) trusted_ = true;
      if (!w.ok()) s = w;
    } else {
      need_compact_ = true;  // read again meanwhile: once more, over that state
    }
  }
  release_writer();
  return s;
}

Status PendingStore::compact() {
  std::lock_guard<std::mutex> guard(compact_mu_);
  return rewrite_snapshot();
}

void PendingStore::background() {
  acquire_writer();
  if (Status s = make_current(); !s.ok())
    spdlog::warn("Arquivo de pendências ilegível: {}", s.message());
  release_writer();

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
    if (Status s = compact(); !s.ok())
      spdlog::warn("Falha ao regravar o arquivo de pendências: {}", s.message());
    lock.lock();
  }
}

}  // namespace korvana::store
