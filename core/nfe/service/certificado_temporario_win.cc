// The temporary certificate file on Windows: CreateFileW with CREATE_NEW in
// the user's temporary folder, under a fresh name, with a DACL for the
// current user alone from its creation on.
#include <windows.h>

#include <random>
#include <stdexcept>

#include "core/nfe/service/certificado_temporario.h"
#include "port/owner_only_win.h"
#include "port/utf16_win.h"
#include "toolkit/base64.h"

namespace korvana::service {
namespace {

// Joins the failed step's name to the system's text for `err`. The code is passed in because a
// later API call can overwrite GetLastError.
std::runtime_error Failure(const char* what, DWORD err) {
  return std::runtime_error(std::string(what) + ": " + port::SystemMessage(err));
}

}  // namespace

CertificadoTemporario::CertificadoTemporario(std::string_view cert_base64) {
  // Decode first: a certificate that is not Base64 never reaches the disk.
  const std::string bytes = nfe::Base64Decode(cert_base64);

  wchar_t dir[MAX_PATH + 1];
  DWORD dir_len = GetTempPathW(MAX_PATH + 1, dir);
  // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so a
  // length above MAX_PATH means `dir` holds no usable path.
  if (dir_len == 0 || dir_len > MAX_PATH)
    throw Failure("Diretório temporário indisponível para o certificado", GetLastError());
  port::OwnerOnlySecurity security;
  if (!security.ok())
    throw Failure("Falha ao preparar o acesso exclusivo ao certificado", GetLastError());

  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  HANDLE h = INVALID_HANDLE_VALUE;
  // Starting from ERROR_FILE_EXISTS lets the loop run its first attempt. Afterwards only a name
  // collision retries, at most 100 times; another error, such as access denied, ends it at once.
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE && err == ERROR_FILE_EXISTS;
       ++attempt) {
    std::string name = "korvana-cert-";
    // The `- 1` leaves out the array's terminating NUL, so the index stays within the 62 letters
    // and digits.
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    path_ = port::Narrow(dir) + name + ".pfx";
    h = CreateFileW(port::Widen(path_).c_str(), GENERIC_WRITE, 0, security.attributes(),
                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE)
    throw Failure("Falha ao criar o arquivo temporário do certificado", err);

  const char* p = bytes.data();
  size_t left = bytes.size();
  // Needed even after a successful creation: `err` still holds ERROR_FILE_EXISTS, which would skip
  // the write loop and be reported as a failure.
  err = 0;
  while (left > 0 && err == 0) {
    DWORD n = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr))
      err = GetLastError();
    p += n;
    left -= n;
  }
  // Closed before any deletion, since the handle was opened without sharing and would block it. A
  // close failure counts too, but doesn't replace an earlier write error.
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) {
    // The destructor doesn't run for an object whose constructor throws, so the partial file is
    // removed here.
    DeleteFileW(port::Widen(path_).c_str());
    throw Failure("Falha ao gravar o arquivo temporário do certificado", err);
  }
}

CertificadoTemporario::~CertificadoTemporario() { DeleteFileW(port::Widen(path_).c_str()); }

}  // namespace korvana::service
