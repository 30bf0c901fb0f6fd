/*
 * Reads a release manifest strictly and orders dotted versions. The reader first cuts the text
 * into lines and collects known keys in a map, refusing at the first fault, and only then checks
 * each value and fills the result. Both the reader and compare_versions() go through
 * parse_version(), so a version taken from an accepted manifest can always be compared.
 */
#include "core/update_mgr/release_manifest.h"

#include <map>
#include <vector>

namespace korvana::update {
namespace {

// Splits at the dots and drops trailing zero parts, so "1.2.0" and "1.2" both give {1, 2}, while
// "0.0" keeps one part, {0}.
std::optional<std::vector<uint64_t>> parse_version(const std::string& text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    const std::string part =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Nine digits at most, checked before the conversion, keep std::stoull from throwing on a
    // non-number or an overflow.
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    parts.push_back(std::stoull(part));
    // Counted before trailing zeros are dropped, so nine parts are refused even when the last is
    // 0.
    if (parts.size() > 8) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

bool only_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// A value as it may appear in an error text: printable ASCII, at most 80 characters.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return s.size() > 80 ? out + "..." : out;
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  if (*x == *y) return 0;
  // Vectors compare part by part as numbers: {1, 10} is above {1, 9}, and a shorter prefix such as
  // {1, 2} is below {1, 2, 1}.
  return *x < *y ? -1 : 1;
}

std::optional<ReleaseManifest> parse_release_manifest(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ReleaseManifest> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (text.size() > kMaxManifestBytes) return fail("manifesto maior que 4096 bytes");
  // The final LF guarantees that the find() in the loop below succeeds for each line, so `end` is
  // never npos.
  if (text.empty() || text.back() != '\n') return fail("manifesto vazio ou sem LF no fim da última linha");
  static const char* const kKeys[] = {"format", "version", "platform", "size", "sha256"};
  std::map<std::string, std::string, std::less<>> values;
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++line_no;
    const std::string where = "linha " + std::to_string(line_no);
    for (unsigned char c : line) {
      if (c <= 0x20 || c >= 0x7f) return fail(where + ": caractere não permitido (espaço, CR, controle ou não ASCII)");
    }
    // Splits at the first '='; a further one stays in the value, where the checks below refuse it.
    // A blank line fails here for want of any '='.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(where + ": falta '=' em \"" + shown(line) + "\"");
    const std::string key(line.substr(0, eq));
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) return fail(where + ": chave desconhecida \"" + shown(key) + "\"");
    // emplace() leaves an existing entry alone and reports it, so a second "version" line is a
    // fault and cannot override the first.
    if (!values.emplace(key, std::string(line.substr(eq + 1))).second)
      return fail(where + ": chave \"" + key + "\" repetida");
  }
  // Must come before the values are read, since operator[] would quietly insert an empty string
  // for an absent key.
  for (const char* k : kKeys) {
    if (!values.count(k)) return fail(std::string("falta a chave \"") + k + "\"");
  }
  if (values["format"] != kManifestFormat)
    return fail("format \"" + shown(values["format"]) + "\" não é " + kManifestFormat);
  ReleaseManifest m;
  m.version = values["version"];
  if (!parse_version(m.version))
    return fail("version \"" + shown(m.version) + "\" não é uma versão de números separados por pontos");
  // Only the alphabet is checked; nothing here compares the name with this_platform().
  m.platform = values["platform"];
  if (!only_of(m.platform, "abcdefghijklmnopqrstuvwxyz0123456789-_"))
    return fail("platform \"" + shown(m.platform) + "\" não é um nome de plataforma");
  const std::string& size = values["size"];
  // Fifteen digits fit easily in uint64_t. "0" is accepted but "048" is not, so each size has a
  // single spelling.
  if (!only_of(size, "0123456789") || size.size() > 15 || (size.size() > 1 && size[0] == '0'))
    return fail("size \"" + shown(size) + "\" não é um número de bytes");
  m.size = std::stoull(size);
  m.sha256 = values["sha256"];
  if (m.sha256.size() != 64 || !only_of(m.sha256, "0123456789abcdef"))
    return fail("sha256 \"" + shown(m.sha256) + "\" não tem 64 dígitos hexadecimais minúsculos");
  return m;
}

const char* this_platform() {
#if defined(_WIN32)
#define KORVANA_SYSTEM "windows"
#elif defined(__linux__)
#define KORVANA_SYSTEM "linux"
#else
#define KORVANA_SYSTEM "unknown"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define KORVANA_CPU "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KORVANA_CPU "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define KORVANA_CPU "i386"
#else
#define KORVANA_CPU "unknown"
#endif
  // Adjacent string literals join at compile time, giving for example "linux-amd64"; the pointer
  // stays valid for the whole run.
  return KORVANA_SYSTEM "-" KORVANA_CPU;
#undef KORVANA_SYSTEM
#undef KORVANA_CPU
}

}  // namespace korvana::update
