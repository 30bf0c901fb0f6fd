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
    return Status::OK();
  }
  Status CreateNewFile(const std::string& path, std::string_view contents, int) override {
    std::lock_guard<std::mutex> l(mu_);
    if (files_.count(path)) return Status::Error("Arquivo já existe: " + path);
    files_[path] = std::string(contents);
    return Status::OK();
  }
  Status CreateDirs(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    dirs_.insert(path);
    return Status::OK();
  }
  Status RemoveFile(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    files_.erase(path);
    return Status::OK();
  }
  Status GetChildren(const std::string& dir, std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> l(mu_);
    names->clear();
    const std::string prefix = dir + "/";
    for (const auto& [path, bytes] : files_) {
      if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos)
        names->push_back(path.substr(prefix.size()));
    }
    return Status::OK();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
};

}  // namespace

Status Env::GetChildren(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return Status::OK();
  if (ec) return Status::Error("Falha ao listar o diretório " + dir + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names->push_back(it->path().filename().string());
  }
  if (ec) return Status::Error("Falha ao listar o diretório " + dir + ": " + ec.message());
  return Status::OK();
}

std::unique_ptr<Env> NewMemEnv() { return std::make_unique<MemEnv>(); }

Status NotFoundError(const std::string& path) {
  return Status::Error(std::string(kNotFoundPrefix) + path);
}

bool IsNotFound(const Status& s) {
  return !s.ok() && s.message().rfind(kNotFoundPrefix, 0) == 0;
}

}  // namespace korvana
