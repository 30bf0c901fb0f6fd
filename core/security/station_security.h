// StationSecurity: the station's identity, an RSA key pair kept in the key
// file and a fingerprint of the host.
//
// Creation computes the fingerprint, then loads the key file (relative to the
// working directory) or, when there is none, generates a 2048-bit key
// (exponent 65537) and creates the file with owner-only access from its first
// instant. A key file that exists but cannot be read or parsed is logged and
// left exactly as it is: no key is held and the source stays "UNKNOWN".
// Creation throws std::runtime_error only when a new key cannot be written.
//
// Payloads are signed with RSASSA-PSS: SHA-256, MGF1-SHA-256, the largest salt
// the key allows (222 bytes for 2048 bits), a fresh salt each time.
//
// Thread-safety: the object never changes after construction; every const
// method may run concurrently on any number of threads.
#ifndef KORVANA_CORE_SECURITY_STATION_SECURITY_H_
#define KORVANA_CORE_SECURITY_STATION_SECURITY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace korvana {

class Env;

class StationSecurity {
 public:
  // Uses Env::Default() and config::KEY_FILE in the working directory.
  StationSecurity();
  // For tests: another file system or key path.
  StationSecurity(Env* env, std::string key_path);
  ~StationSecurity();
  StationSecurity(const StationSecurity&) = delete;
  StationSecurity& operator=(const StationSecurity&) = delete;

  // The signature of the payload's bytes, as 512 lower-case hex digits for a
  // 2048-bit key. Throws std::runtime_error when no key is held or signing fails.
  std::string sign_payload(std::string_view payload_string) const;

  bool has_key() const { return private_key_ != nullptr; }
  // PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----" ...), or nothing.
  const std::optional<std::string>& public_key_pem() const { return public_key_pem_; }
  // 64 lower-case hex digits, or "unknown".
  const std::string& machine_fingerprint() const { return machine_fingerprint_; }
  // "FILE" or "UNKNOWN".
  const std::string& security_source() const { return security_source_; }

  // SHA-256 (lower-case hex) of "{sistema}-{host}-{mac as decimal}".
  static std::string fingerprint_of(std::string_view sistema, std::string_view host, uint64_t mac);

 private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
  };

  std::string get_machine_fingerprint() const;
  void load_or_generate_keys();
  void generate_new_keys();
  void save_to_file();
  bool load_from_file();
  void load_public_key();
  void secure_file_permissions(const std::string& filepath) const;

  Env* env_;
  std::string key_path_;
  std::unique_ptr<evp_pkey_st, KeyDeleter> private_key_;
  std::optional<std::string> public_key_pem_;
  std::string machine_fingerprint_;
  std::string security_source_ = "UNKNOWN";
};

}  // namespace korvana

#endif  // KORVANA_CORE_SECURITY_STATION_SECURITY_H_
