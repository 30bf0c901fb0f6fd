/*
 * Loads a PEM public key through OpenSSL and checks detached SHA-256 signatures with it. load()
 * hands out an object only once the key's type and size have passed, so verify() can count on a
 * key being there. Impl owns the key and frees it; verify() uses a digest context of its own for
 * each call.
 */
#include "core/update_mgr/release_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace korvana::update {

struct ReleaseKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

ReleaseKey::ReleaseKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReleaseKey::~ReleaseKey() = default;

std::unique_ptr<ReleaseKey> ReleaseKey::load(const std::string& pem_path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<ReleaseKey> {
    if (error) *error = why;
    return nullptr;
  };
  BIO* bio = BIO_new_file(pem_path.c_str(), "rb");
  if (!bio) return fail("Chave pública de atualização não encontrada ou ilegível: " + pem_path);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return fail("Arquivo sem chave pública PEM válida: " + pem_path);
  // Impl takes the key before the type and size checks, so a refusal, say of a 1024-bit RSA key,
  // frees it on return.
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA) {
    if (EVP_PKEY_get_bits(key) < 2048)
      return fail("Chave RSA de atualização menor que 2048 bits: " + pem_path);
  } else if (type != EVP_PKEY_EC) {
    return fail("Chave de atualização de tipo não aceito (use RSA ou ECDSA P-256): " + pem_path);
  }
  return std::unique_ptr<ReleaseKey>(new ReleaseKey(std::move(impl)));
}

bool ReleaseKey::verify(std::string_view data, std::string_view signature) const {
  if (signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // These calls report errors as zero or a negative number, so each is compared with 1; as a plain
  // truth value, a negative error would pass for a match.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestVerifyUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace korvana::update
