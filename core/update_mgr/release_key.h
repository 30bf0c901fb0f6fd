// ReleaseKey: the public key that releases are signed with, and the check of
// a detached signature. What a release signs is its manifest (manifest.txt,
// see release_manifest.h), which binds the executable's version, platform,
// size and SHA-256; scripts/sign_release.sh makes and signs it with the
// standard tool:
//   openssl dgst -sha256 -sign release-key.pem -out manifest.txt.sig manifest.txt
// which gives, for an RSA key, a PKCS#1 v1.5 signature over the SHA-256
// digest, and for an ECDSA key (P-256) a DER-encoded ECDSA signature. The
// public half, as a PEM "PUBLIC KEY" (SubjectPublicKeyInfo), is the trust
// anchor the agent reads.
//
// Ownership: the object owns its OpenSSL key. Immutable after load(), so
// verify() may be called from any thread.
#ifndef KORVANA_CORE_UPDATE_MGR_RELEASE_KEY_H_
#define KORVANA_CORE_UPDATE_MGR_RELEASE_KEY_H_

#include <memory>
#include <string>
#include <string_view>

namespace korvana::update {

class ReleaseKey {
 public:
  // Reads the PEM public key at `pem_path`. Null, with the reason in *error,
  // when the file is missing or unreadable or holds no RSA (2048 bits or
  // more) or EC public key.
  static std::unique_ptr<ReleaseKey> load(const std::string& pem_path, std::string* error);

  ~ReleaseKey();
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  // True when `signature` is this key's SHA-256 signature over `data`. False
  // for a wrong, damaged or empty signature.
  bool verify(std::string_view data, std::string_view signature) const;

 private:
  struct Impl;
  explicit ReleaseKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvana::update

#endif  // KORVANA_CORE_UPDATE_MGR_RELEASE_KEY_H_
