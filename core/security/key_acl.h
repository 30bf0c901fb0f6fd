// Restricting the station's key file to the current user.
//
// restrict_to_owner(path) is applied once, to a key file the agent has just
// created. On Windows it replaces the file's DACL by one that grants the
// current user read and write access and nobody else anything (inherited
// entries included); on every other system it sets the mode to 0600.
//
// Stateless and thread-safe. Returns an empty text on success, otherwise the
// failure's description (the caller logs it; the key stays in use).
#ifndef KORVANA_CORE_SECURITY_KEY_ACL_H_
#define KORVANA_CORE_SECURITY_KEY_ACL_H_

#include <string>

namespace korvana::security {

std::string restrict_to_owner(const std::string& path);

}  // namespace korvana::security

#endif  // KORVANA_CORE_SECURITY_KEY_ACL_H_
