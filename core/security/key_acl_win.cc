// The key file's DACL on Windows: one access-allowed entry, read and write for
// the current user; the DACL is protected so no inherited entry is added.
#include <windows.h>

#include <string>
#include <vector>

#include "core/security/key_acl.h"
#include "port/owner_only_win.h"
#include "port/utf16_win.h"

namespace korvana::security {
namespace {

using port::Widen;

std::string failure(const char* what) {
  return std::string(what) + " falhou (erro " + std::to_string(GetLastError()) + ")";
}

}  // namespace

std::string restrict_to_owner(const std::string& path) {
  const std::wstring wpath = Widen(path);

  // The file's current descriptor (this also proves we may read it).
  DWORD needed = 0;
  GetFileSecurityW(wpath.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return failure("GetFileSecurity");
  std::vector<BYTE> current(needed);
  if (!GetFileSecurityW(wpath.c_str(), DACL_SECURITY_INFORMATION, current.data(), needed,
                        &needed)) {
    return failure("GetFileSecurity");
  }

  // A new ACL with exactly one entry for the user (the one every file of the
  // station directory gets, with read and write access only).
  std::vector<BYTE> acl_buf;
  const std::string made = port::OwnerOnlyAcl(FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, &acl_buf);
  if (!made.empty()) return made;
  PACL acl = reinterpret_cast<PACL>(acl_buf.data());

  // The descriptor read above is self-relative and cannot take a new DACL in
  // place; an absolute descriptor carries the new DACL (present, not defaulted,
  // protected from inheritance).
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) {
    return failure("InitializeSecurityDescriptor");
  }
  if (!SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
    return failure("SetSecurityDescriptorDacl");
  }
  if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return failure("SetSecurityDescriptorControl");
  }
  if (!SetFileSecurityW(wpath.c_str(),
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd)) {
    return failure("SetFileSecurity");
  }
  return {};
}

}  // namespace korvana::security
