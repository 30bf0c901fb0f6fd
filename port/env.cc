/*
 * Provides an Env held entirely in memory, along with the operating system's directory listing and
 * the path and error helpers. The in-memory files are a map from path to bytes, guarded by one
 * mutex together with the bookkeeping for file identity. Each write passes through Touch, which
 * advances the numbers that GetFileId later reports, so a caller comparing identities notices a
 * change as it would on disk.
 */
#include "port/env.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace korvana {
namespace {

constexpr std::string_view kNotFoundPrefix = "Arquivo não encontrado: ";

class MemEnv final : public Env {
 public:
  bool FileExists(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    return files_.count(path) > 0 || dirs_.count(path) > 0;
  }
  Status ReadFile(const std::string& path, std::string* contents) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return NotFoundError(path);
    *contents = it->second;
    return Status::OK();
  }
  Status WriteFileAtomic(const std::string& path, std::string_view contents, const std::string&,
                         int) override {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = std::string(contents);
    Touch(path, true);
    return Status::OK();
  }
  Status CreateNewFile(const std::string& path, std::string_view contents, int) override {
    std::lock_guard<std::mutex> l(mu_);
    if (files_.count(path)) return Status::IOError("Arquivo já existe: " + path);
    files_[path] = std::string(contents);
    Touch(path, true);
    return Status::OK();
  }
  Status CreateDirs(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    dirs_.insert(path);
    return Status::OK();
  }
  Status RemoveFile(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    // The version counter is kept on purpose: a file created (version 1), removed and created
    // again gets version 2 and a new file number, so its FileId never matches the earlier one.
    files_.erase(path);
    ids_.erase(path);
    return Status::OK();
  }
  Status GetFileId(const std::string& path, FileId* id) override {
    std::lock_guard<std::mutex> l(mu_);
    *id = FileId();
    auto it = files_.find(path);
    if (it == files_.end()) return Status::OK();
    id->exists = true;
    id->file = ids_[path];
    id->size = it->second.size();
    // The version stands in for both times. It grows with every write, so even a rewrite of the
    // same size is noticed.
    id->mtime_ns = id->ctime_ns = static_cast<int64_t>(versions_[path]);
    return Status::OK();
  }
  Status OpenAppendFile(const std::string& path, std::unique_ptr<AppendFile>* file) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!files_.count(path)) return NotFoundError(path);
    *file = std::make_unique<MemAppendFile>(this, path);
    return Status::OK();
  }
  Status ReplaceFile(const std::string& path, std::string_view contents) override {
    // Called without holding `mu_`, because WriteFileAtomic locks it and std::mutex is not
    // recursive. SyncPaths relies on FileExists in the same way.
    return WriteFileAtomic(path, contents, "", kPrivateFileMode);
  }
  Status SyncPaths(const std::vector<std::string>& paths) override {
    for (const auto& p : paths)
      if (!FileExists(p)) return NotFoundError(p);
    return Status::OK();
  }
  Status GetChildren(const std::string& dir, std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> l(mu_);
    names->clear();
    const std::string prefix = dir + "/";
    for (const auto& [path, bytes] : files_) {
      // Keeps direct children only: for "logs", "logs/p.json" gives "p.json", while
      // "logs/old/p.json" has a further slash and is skipped.
      if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos)
        names->push_back(path.substr(prefix.size()));
    }
    return Status::OK();
  }

 private:
  // Every write makes a new version; a replacement a new file number.
  void Touch(const std::string& path, bool replaced) {
    ++versions_[path];
    if (replaced || !ids_.count(path)) ids_[path] = ++next_file_;
  }
  // Bound to a path, not to particular contents: each append looks the file up again, so it
  // follows a replacement and fails after a removal. It keeps a plain pointer to its MemEnv, which
  // must outlive it.
  class MemAppendFile final : public AppendFile {
   public:
    MemAppendFile(MemEnv* env, std::string path) : env_(env), path_(std::move(path)) {}
    Status Append(std::string_view data) override {
      std::lock_guard<std::mutex> l(env_->mu_);
      auto it = env_->files_.find(path_);
      if (it == env_->files_.end()) return Status::IOError("Arquivo removido: " + path_);
      it->second.append(data);
      env_->Touch(path_, false);
      return Status::OK();
    }
    Status Sync() override { return Status::OK(); }

   private:
    MemEnv* const env_;
    const std::string path_;
  };

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, uint64_t> ids_;
  std::map<std::string, uint64_t> versions_;
  uint64_t next_file_ = 0;
  std::set<std::string> dirs_;
};

}  // namespace

Status Env::GetChildren(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return Status::OK();
  if (ec) return Status::IOError("Falha ao listar o diretório " + dir + ": " + ec.message());
  // On an error the increment turns the iterator into the end iterator, so the loop stops and `ec`
  // has to be checked afterwards to tell a failure from a complete listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names->push_back(it->path().filename().string());
  }
  if (ec) return Status::IOError("Falha ao listar o diretório " + dir + ": " + ec.message());
  return Status::OK();
}

std::string DirName(const std::string& path) {
  // Going through u8string makes the path library read the bytes as UTF-8; on Windows a plain
  // std::string would be read in the system's code page.
  const std::u8string dir =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path().u8string();
  return dir.empty() ? "." : std::string(dir.begin(), dir.end());
}

std::unique_ptr<Env> NewMemEnv() { return std::make_unique<MemEnv>(); }

Status NotFoundError(const std::string& path) {
  return Status::NotFound(std::string(kNotFoundPrefix) + path);
}

}  // namespace korvana
