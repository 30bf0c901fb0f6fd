// The agent's version text, from the version.txt that lies beside the
// executable (not the working directory's copy, which belongs to updates).
//
// Read anew at every call; nothing is cached. Thread-safe.
#ifndef KORVANA_CORE_SECURITY_AGENT_VERSION_H_
#define KORVANA_CORE_SECURITY_AGENT_VERSION_H_

#include <filesystem>
#include <string>

namespace korvana::security {

// The content of dir/version.txt with white space trimmed at both ends;
// "dev" when the file is missing, unreadable or not UTF-8 text.
std::string read_agent_version(const std::filesystem::path& dir);

}  // namespace korvana::security

#endif  // KORVANA_CORE_SECURITY_AGENT_VERSION_H_
