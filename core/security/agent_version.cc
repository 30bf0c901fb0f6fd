#include "core/security/agent_version.h"

#include <cstdint>

#include "port/env.h"
#include "toolkit/texto_nfe.h"

namespace korvana::security {
namespace {}  // namespace

std::string read_agent_version(const std::filesystem::path& dir) {
  std::string text;
  if (!Env::Default()->ReadFile((dir / "version.txt").string(), &text).ok() ||
      !nfe::Utf8Valido(text)) {
    return "dev";
  }
  const char* ws = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

}  // namespace korvana::security
