// Host name from uname; adapter addresses from /sys/class/net (Linux). An
// adapter counts as physical when the kernel links it to a device.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/security/host_facts.h"

namespace korvana::security {
namespace {

std::optional<uint64_t> parse_mac(const std::string& text) {
  // "aa:bb:cc:dd:ee:ff"
  if (text.size() < 17) return std::nullopt;
  uint64_t mac = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string part = text.substr(static_cast<size_t>(i) * 3, 2);
    if (!std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1])))
      return std::nullopt;
    if (i < 5 && text[static_cast<size_t>(i) * 3 + 2] != ':') return std::nullopt;
    mac = (mac << 8) | std::stoul(part, nullptr, 16);
  }
  return mac;
}

std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

std::optional<uint64_t> hardware_address() {
  const std::filesystem::path root = "/sys/class/net";
  std::error_code ec;
  std::vector<std::filesystem::path> ifaces;
  for (auto it = std::filesystem::directory_iterator(root, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ifaces.push_back(it->path());
  }
  std::sort(ifaces.begin(), ifaces.end());
  for (const auto& dir : ifaces) {
    if (dir.filename() == "lo") continue;
    if (first_line(dir / "type") != "1") continue;                // ARPHRD_ETHER only
    if (!std::filesystem::exists(dir / "device", ec)) continue;  // virtual interface
    auto mac = parse_mac(first_line(dir / "address"));
    if (mac && usable_hardware_address(*mac)) return mac;
  }
  return std::nullopt;
}

}  // namespace korvana::security
