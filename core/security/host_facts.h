// Facts about the host that make up the station's fingerprint.
//
// HostName(): the host's network name, empty when the system reports none.
// HardwareAddress(): the 48-bit MAC address of a physical network adapter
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

std::string HostName();
std::optional<uint64_t> HardwareAddress();

// A 48-bit address qualifies when it is neither all zeros nor multicast (the
// lowest bit of its first octet set).
inline bool UsableHardwareAddress(uint64_t mac) {
  return mac != 0 && mac <= 0xFFFFFFFFFFFFull && ((mac >> 40) & 1u) == 0;
}

}  // namespace korvana::security

#endif  // KORVANA_CORE_SECURITY_HOST_FACTS_H_
