// One-entry DACLs for the current user, and the attributes built from them.
#include "port/owner_only_win.h"

#include <string>
#include <vector>

namespace korvana::port {
namespace {

// Reads GetLastError(), so it has to run straight after the failing call, before another Win32
// call replaces the code.
std::string Failure(const char* what) {
  return std::string(what) + " falhou (erro " + std::to_string(GetLastError()) + ")";
}

// A protected descriptor with a one-entry DACL, and attributes pointing to it.
struct OwnerOnly {
  // The attributes point to sd, and sd points into acl's buffer, so an object must stay where it
  // was built: a copy would still refer to the first one's memory. Each step runs only if the one
  // before it worked, and the first failure stays in error.
  OwnerOnly(DWORD access, BYTE ace_flags) {
    error = OwnerOnlyAcl(access, ace_flags, &acl);
    if (!error.empty()) return;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) {
      error = Failure("InitializeSecurityDescriptor");
    } else if (!SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE)) {
      error = Failure("SetSecurityDescriptorDacl");
    } else if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      error = Failure("SetSecurityDescriptorControl");
    }
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &sd;
    attributes.bInheritHandle = FALSE;
  }
  // Null after a failed step, so a half-built descriptor is never handed out.
  SECURITY_ATTRIBUTES* get() { return error.empty() ? &attributes : nullptr; }

  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES attributes{};
  std::string error;
};

OwnerOnly& ForFiles() {
  static OwnerOnly* files = new OwnerOnly(FILE_ALL_ACCESS, 0);
  return *files;
}

OwnerOnly& ForDirs() {
  static OwnerOnly* dirs =
      new OwnerOnly(FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  return *dirs;
}

}  // namespace

std::string OwnerOnlyAcl(DWORD access, BYTE ace_flags, std::vector<BYTE>* acl) {
  // The current user and its account SID on the local system.
  wchar_t user[257];
  DWORD user_len = 257;
  if (!GetUserNameW(user, &user_len)) return Failure("GetUserName");
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  // With null buffers this call is expected to fail; it is made for the two sizes it reports. A
  // size still at zero means the lookup itself failed.
  LookupAccountNameW(nullptr, user, nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return Failure("LookupAccountName");
  std::vector<BYTE> sid(sid_size);
  std::vector<wchar_t> domain(domain_size + 1);
  if (!LookupAccountNameW(nullptr, user, sid.data(), &sid_size, domain.data(), &domain_size,
                          &use)) {
    return Failure("LookupAccountName");
  }
  // ACCESS_ALLOWED_ACE ends in a DWORD that is already the start of the SID, so that DWORD is
  // taken off to avoid counting it twice. For a 28-byte SID: 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.data());
  acl->assign(size, 0);
  PACL p = reinterpret_cast<PACL>(acl->data());
  if (!InitializeAcl(p, size, ACL_REVISION)) return Failure("InitializeAcl");
  const BOOL added = ace_flags == 0
                        ? AddAccessAllowedAce(p, ACL_REVISION, access, sid.data())
                        : AddAccessAllowedAceEx(p, ACL_REVISION, ace_flags, access, sid.data());
  if (!added) return Failure("AddAccessAllowedAce");
  return {};
}

SECURITY_ATTRIBUTES* OwnerOnlyFileSecurity() { return ForFiles().get(); }
SECURITY_ATTRIBUTES* OwnerOnlyDirSecurity() { return ForDirs().get(); }

const std::string& OwnerOnlySecurityError() {
  // The file attributes' error comes first; the directory ones are consulted only when those were
  // built. Empty means both are usable.
  return ForFiles().error.empty() ? ForDirs().error : ForFiles().error;
}

}  // namespace korvana::port
