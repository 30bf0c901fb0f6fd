/*
 * Computes digests through OpenSSL and writes bytes as hexadecimal. The one-shot functions go
 * through Digest, and the stream keeps an OpenSSL context between Update calls until Final closes
 * it. A failure during Update is remembered in ok_ and reported by Final.
 */
#include "toolkit/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "toolkit/error.h"

namespace nfe {
namespace {

std::string Hex(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xab picks digits 10
  // and 11.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Digest(std::string_view bytes, const EVP_MD* md, const char* name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    // OpenSSL queues errors per thread; clearing them keeps a later call from reporting this one.
    ERR_clear_error();
    throw Error(std::string("Falha no cálculo do resumo ") + name);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string HexLower(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }
std::string HexUpper(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }

std::string Sha1(std::string_view bytes) { return Digest(bytes, EVP_sha1(), "SHA-1"); }
std::string Sha256(std::string_view bytes) { return Digest(bytes, EVP_sha256(), "SHA-256"); }

std::string Sha1Hex(std::string_view bytes) { return HexLower(Sha1(bytes)); }
std::string Sha256Hex(std::string_view bytes) { return HexLower(Sha256(bytes)); }

struct Sha256Stream::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  // If this throws, the destructor of the stream does not run, but the already built ctx_ still
  // frees the context.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw Error("Falha no cálculo do resumo SHA-256");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view bytes) {
  if (ok_ && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    ERR_clear_error();
    ok_ = false;
  }
}

std::string Sha256Stream::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = ok_ && EVP_DigestFinal_ex(ctx_->md, out, &len) == 1;
  // Cleared on success too, so a second Final throws without touching the finished context.
  ok_ = false;
  if (!ok) {
    ERR_clear_error();
    throw Error("Falha no cálculo do resumo SHA-256");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256Stream::FinalHex() { return HexLower(Final()); }

}  // namespace nfe
