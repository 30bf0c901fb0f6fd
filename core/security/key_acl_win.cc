// The key file's DACL on Windows: one access-allowed entry, read and write for
// the current user; the DACL is protected so no inherited entry is added.
#include <windows.h>

#include <string>
#include <vector>

#include "core/security/key_acl.h"
#include "port/utf16_win.h"

namespace korvana::security {
namespace {

using port::Widen;

std::string Failure(const char* what) {
  return std::string(what) + " falhou (erro " + std::to_string(GetLastError()) + ")";
}

}  // namespace

std::string restrict_to_owner(const std::string& path) {
  const std::wstring wpath = Widen(path);

  // The current user and its account SID on the local system.
  wchar_t user[257];
  DWORD user_len = 257;
  if (!GetUserNameW(user, &user_len)) return Failure("GetUserName");
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, user, nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return Failure("LookupAccountName");
  std::vector<BYTE> sid(sid_size);
  std::vector<wchar_t> domain(domain_size + 1);
  if (!LookupAccountNameW(nullptr, user, sid.data(), &sid_size, domain.data(), &domain_size,
                          &use)) {
    return Failure("LookupAccountName");
  }

  // The file's current descriptor (this also proves we may read it).
  DWORD needed = 0;
  GetFileSecurityW(wpath.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return Failure("GetFileSecurity");
  std::vector<BYTE> current(needed);
  if (!GetFileSecurityW(wpath.c_str(), DACL_SECURITY_INFORMATION, current.data(), needed,
                        &needed)) {
    return Failure("GetFileSecurity");
  }

  // A new ACL with exactly one entry for the user.
  const DWORD acl_size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
  std::vector<BYTE> acl_buf(acl_size);
  PACL acl = reinterpret_cast<PACL>(acl_buf.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return Failure("InitializeAcl");
  if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid.data())) {
    return Failure("AddAccessAllowedAce");
  }

  // The descriptor read above is self-relative and cannot take a new DACL in
  // place; an absolute descriptor carries the new DACL (present, not defaulted,
  // protected from inheritance).
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) {
    return Failure("InitializeSecurityDescriptor");
  }
  if (!SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) {
    return Failure("SetSecurityDescriptorDacl");
  }
  if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Failure("SetSecurityDescriptorControl");
  }
  if (!SetFileSecurityW(wpath.c_str(),
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd)) {
    return Failure("SetFileSecurity");
  }
  return {};
}

}  // namespace korvana::security
