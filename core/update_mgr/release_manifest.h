// ReleaseManifest: what a release's signed manifest (manifest.txt) says about
// the executable it publishes, and the strict reader of that file.
//
// The manifest is ASCII text of exactly five lines "key=value", each ended by
// a line feed (LF, no CR), in any order, each key exactly once, nothing else
// (no blank line, no comment, no space anywhere):
//
//   format=korvana-release-1
//   version=1.4.10                 dotted decimal numbers (compare_versions)
//   platform=linux-amd64           the system the executable runs on (this_platform)
//   size=48213504                  the executable's size in bytes, decimal
//   sha256=<64 lowercase hex>      the executable's SHA-256
//
// The release key signs the exact bytes of the file (manifest.txt.sig, see
// release_key.h), so there is nothing to canonicalise: the agent checks the
// signature over the bytes it received before it reads them at all.
//
// Plain values; the functions are pure and may be called from any thread.
#ifndef KORVANA_CORE_UPDATE_MGR_RELEASE_MANIFEST_H_
#define KORVANA_CORE_UPDATE_MGR_RELEASE_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::update {

struct ReleaseManifest {
  std::string version;   // as written, e.g. "1.4.10"
  std::string platform;  // e.g. "linux-amd64"
  uint64_t size = 0;     // bytes of Korvana.exe
  std::string sha256;    // 64 lowercase hexadecimal digits
};

inline constexpr const char* kManifestFormat = "korvana-release-1";
inline constexpr size_t kMaxManifestBytes = 4096;

// Orders two versions of dotted decimal numbers ("1.10" > "1.9", "1.2" ==
// "1.2.0"): negative, zero or positive like strcmp. Nothing when either is not
// such a version (empty, a letter, an empty part, more than 8 parts, a part
// over 9 digits).
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// Reads a manifest. Null, with the first fault found in *error (in
// Portuguese, naming the line or key), when `text` is not exactly a manifest
// as described above.
std::optional<ReleaseManifest> parse_release_manifest(std::string_view text, std::string* error);

// The platform name of this build of the agent: "linux-amd64",
// "linux-arm64", "windows-amd64" (others: "<system>-<cpu>" likewise).
const char* this_platform();


}  // namespace korvana::update

#endif  // KORVANA_CORE_UPDATE_MGR_RELEASE_MANIFEST_H_
