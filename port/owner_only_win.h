// Files and directories private to the user running the agent, on Windows:
// the counterpart of the POSIX modes 0600 and 0700.
//
// OwnerOnlyAcl builds an ACL holding exactly one access-allowed entry, for
// the current user's account SID (GetUserName, then LookupAccountName on the
// local system). OwnerOnlyFileSecurity() and OwnerOnlyDirSecurity() are
// SECURITY_ATTRIBUTES for CreateFileW and CreateDirectoryW whose descriptor
// carries such a DACL, protected so that nothing is inherited from the
// parent: full access for the current user and nobody else; a directory's
// entry is also inherited by what is later made inside it.
//
// Windows only: include after <windows.h>. The attributes are built once,
// on first use, and live for the process (never freed, never changed); safe
// from any thread. They are null when the user's SID cannot be found: what
// is created then takes its directory's ACL, and OwnerOnlySecurityError()
// says why.
#ifndef KORVANA_PORT_OWNER_ONLY_WIN_H_
#define KORVANA_PORT_OWNER_ONLY_WIN_H_

#include <windows.h>

#include <string>
#include <vector>

namespace korvana::port {

// Fills `acl` (a buffer that holds the ACL) with the single entry granting
// `access` to the current user, with `ace_flags` (0, or the inheritance
// flags). Returns an empty text on success, else the failing call and error.
std::string OwnerOnlyAcl(DWORD access, BYTE ace_flags, std::vector<BYTE>* acl);

SECURITY_ATTRIBUTES* OwnerOnlyFileSecurity();
SECURITY_ATTRIBUTES* OwnerOnlyDirSecurity();
const std::string& OwnerOnlySecurityError();

}  // namespace korvana::port

#endif  // KORVANA_PORT_OWNER_ONLY_WIN_H_
