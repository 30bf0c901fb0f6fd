// DownloadFile on Windows: CreateFileW with CREATE_NEW under a fresh name,
// FlushFileBuffers, then the handle is closed and MoveFileExW
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) renames it.
#include <windows.h>

#include <filesystem>
#include <random>
#include <vector>

#include "core/update_mgr/download_file.h"
#include "port/utf16_win.h"

namespace korvana::update {
namespace {

// Shared by create() and remove_stale(), so that the names made and the names cleaned up cannot
// drift apart.
const std::string kPrefix = "Korvana.download.";

Status failure(const char* what, const std::string& path, DWORD err) {
  return Status::IOError(std::string(what) + " " + path + ": " + port::SystemMessage(err));
}

HANDLE as_handle(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

// Tries up to 100 random names. Only a name clash leads to another attempt; any other error ends
// the loop and is reported. err starts as ERROR_FILE_EXISTS just to let the first attempt run.
StatusOr<std::unique_ptr<DownloadFile>> DownloadFile::create(const std::string& dir) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so parallel calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
    std::string name = kPrefix;
    // sizeof counts the terminating NUL; minus 1 leaves the 62 usable characters.
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    std::string path = (dir.empty() ? std::string() : dir + "\\") + name;
    // Share mode 0 lets nobody else open or delete the file while the handle is open, so
    // remove_stale() cannot take away a running download.
    HANDLE h = CreateFileW(port::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Failure is INVALID_HANDLE_VALUE, not null, which leaves 0 free to mean "already closed" in
    // fd_.
    if (h != INVALID_HANDLE_VALUE)
      return std::unique_ptr<DownloadFile>(
          new DownloadFile(reinterpret_cast<intptr_t>(h), dir, path));
    err = GetLastError();
  }
  return failure("Falha ao criar o arquivo temporário em", dir.empty() ? "." : dir, err);
}

void DownloadFile::remove_stale(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path d = dir.empty() ? std::filesystem::path(L".")
                                        : std::filesystem::path(port::Widen(dir));
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
    std::string name = port::Narrow(e.path().filename().c_str());
    if (name.size() == kPrefix.size() + 6 && name.compare(0, kPrefix.size(), kPrefix) == 0)
      DeleteFileW(e.path().c_str());
  }
}

DownloadFile::DownloadFile(intptr_t fd, std::string dir, std::string path)
    : fd_(fd), dir_(std::move(dir)), path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
  // The handle goes first, since it would block the deletion below. fd_ is 0 when commit_as() has
  // closed it, even if its rename then failed.
  if (fd_ != 0) CloseHandle(as_handle(fd_));
  if (!committed_) DeleteFileW(port::Widen(path_).c_str());
}

Status DownloadFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger input goes in steps of 1 GiB: 2.5 GiB is written
    // as 1, 1 and 0.5.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!WriteFile(as_handle(fd_), bytes.data(), chunk, &n, nullptr))
      return failure("Falha ao gravar", path_, GetLastError());
    bytes.remove_prefix(n);
  }
  return Status::OK();
}

Status DownloadFile::read_all(size_t piece, const std::function<void(std::string_view)>& sink) {
  std::vector<char> buf(piece);
  uint64_t offset = 0;
  for (;;) {
    // On this synchronous handle the OVERLAPPED only supplies the start offset, split into two
    // 32-bit halves: byte 4294967301 is OffsetHigh 1, Offset 5.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(as_handle(fd_), buf.data(), static_cast<DWORD>(buf.size()), &n, &at)) {
      const DWORD err = GetLastError();
      // A read with an explicit offset at the end of the file fails with this code instead of
      // returning zero bytes.
      if (err == ERROR_HANDLE_EOF) return Status::OK();
      return failure("Falha ao ler", path_, err);
    }
    if (n == 0) return Status::OK();
    sink(std::string_view(buf.data(), n));
    offset += n;
  }
}

Status DownloadFile::commit_as(const std::string& target, int) {
  // Needs the open handle, so it must precede the close; the close must precede the move, because
  // the handle shares nothing.
  if (!FlushFileBuffers(as_handle(fd_))) return failure("Falha ao sincronizar", path_, GetLastError());
  CloseHandle(as_handle(fd_));
  // Cleared before the rename, so a failure there does not make the destructor close the handle
  // twice. append() and read_all() cannot be used after this point.
  fd_ = 0;
  if (!MoveFileExW(port::Widen(path_).c_str(), port::Widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return failure("Falha ao renomear para", target, GetLastError());
  committed_ = true;
  return Status::OK();
}

}  // namespace korvana::update
