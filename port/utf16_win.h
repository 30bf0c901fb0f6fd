// UTF-8 <-> UTF-16 conversion for the Win32 wide-character calls, and the
// system's error texts.
//
// Windows only: include after <windows.h>. Plain functions, no state; safe
// from any thread. Invalid input is converted the way Windows does it
// (replacement characters), never rejected.
#ifndef KORVANA_PORT_UTF16_WIN_H_
#define KORVANA_PORT_UTF16_WIN_H_

#include <windows.h>

#include <string>

namespace korvana::port {

inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A NUL-terminated wide string as UTF-8; "" for null.
inline std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return s;
}

// The system's text for a Win32 error code (GetLastError()), in UTF-8,
// without the trailing line break.
inline std::string SystemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Narrow(buf) : "erro " + std::to_string(err);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace korvana::port

#endif  // KORVANA_PORT_UTF16_WIN_H_
