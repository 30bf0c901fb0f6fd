// Facts about the host that make up the station's fingerprint.
//
// host_name(): the host's network name, empty when the system reports none.
// hardware_address(): the 48-bit MAC address of a physical network adapter
// (loopback, virtual and tunnel interfaces and all-zero or multicast
// addresses skipped; when several qualify, the first by interface name), or
// nothing when the host has none that can be read.
//
// Stateless; safe to call from any thread.
#ifndef KORVANA_CORE_SECURITY_HOST_FACTS_H_
#define KORVANA_CORE_SECURITY_HOST_FACTS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::security {

std::string host_name();
std::optional<uint64_t> hardware_address();

// A 48-bit address qualifies when it is neither all zeros nor multicast (the
// lowest bit of its first octet set).
inline bool usable_hardware_address(uint64_t mac) {
  return mac != 0 && mac <= 0xFFFFFFFFFFFFull && ((mac >> 40) & 1u) == 0;
}

}  // namespace korvana::security

#endif  // KORVANA_CORE_SECURITY_HOST_FACTS_H_
