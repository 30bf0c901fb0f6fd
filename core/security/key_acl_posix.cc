// File mode 0600 for the key file on POSIX systems.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/security/key_acl.h"

namespace korvana::security {

std::string restrict_to_owner(const std::string& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return "chmod " + path + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace korvana::security
