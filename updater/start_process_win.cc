#include <windows.h>

#include <string>

#include "updater/start_process.h"

namespace updater {

bool start_detached(const char* path) {
  // The full path of the file in the working directory, so that no search
  // path is consulted.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  if (n == 0) return false;
  dir.resize(n);
  std::wstring file = dir + L"\\";
  for (const char* p = path; *p; ++p) file += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  std::wstring command = L"\"" + file + L"\"";

  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace updater
