#include "core/security/station_security.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <spdlog/logger.h>

#include <stdexcept>
#include <vector>

#include "core/config/config.h"
#include "core/security/host_facts.h"
#include "core/security/key_acl.h"
#include "port/env.h"
#include "toolkit/digest.h"

namespace korvana {
namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;

// The most recent OpenSSL error of this thread as text, queue cleared.
std::string openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The key file is never encrypted: refuse any password prompt.
int no_password(char*, int, int, void*) { return -1; }

// Stands in for the adapter address when none can be read: 48 random bits
// with the multicast bit set, so it can never equal a real address. Drawn once
// per process.
uint64_t random_node_id() {
  static const uint64_t id = [] {
    unsigned char b[6] = {};
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error(openssl_error("RAND_bytes"));
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v | (uint64_t{1} << 40);
  }();
  return id;
}

}  // namespace

void StationSecurity::KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

StationSecurity::StationSecurity() : StationSecurity(Env::Default(), config::KEY_FILE) {}

StationSecurity::StationSecurity(Env* env, std::string key_path)
    : env_(env), key_path_(std::move(key_path)) {
  machine_fingerprint_ = get_machine_fingerprint();
  load_or_generate_keys();
}

StationSecurity::~StationSecurity() = default;

std::string StationSecurity::fingerprint_of(std::string_view sistema, std::string_view host,
                                            uint64_t mac) {
  std::string text;
  text.append(sistema).append("-").append(host).append("-").append(std::to_string(mac));
  return nfe::Sha256Hex(text);
}

std::string StationSecurity::get_machine_fingerprint() const {
  try {
    const std::optional<uint64_t> mac = security::hardware_address();
    return fingerprint_of(config::SISTEMA(), security::host_name(), mac ? *mac : random_node_id());
  } catch (const std::exception&) {
    return "unknown";
  }
}

void StationSecurity::load_or_generate_keys() {
  if (env_->FileExists(key_path_)) {
    if (load_from_file()) security_source_ = "FILE";
    return;
  }
  generate_new_keys();
  save_to_file();
  secure_file_permissions(key_path_);
  load_public_key();
  security_source_ = "FILE";
}

void StationSecurity::generate_new_keys() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  EVP_PKEY* key = nullptr;
  if (!ctx || !e || BN_set_word(e.get(), kPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    throw std::runtime_error(openssl_error("Falha ao gerar a chave RSA"));
  }
  private_key_.reset(key);
}

void StationSecurity::save_to_file() {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), private_key_.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1) {
    private_key_.reset();
    throw std::runtime_error(openssl_error("Falha ao codificar a chave"));
  }
  // Created exclusively, readable by the owner only from the first instant;
  // a failed write leaves no file behind.
  Status s = env_->CreateNewFile(key_path_, bio_text(bio.get()), 0600);
  if (!s.ok()) {
    private_key_.reset();
    throw std::runtime_error("Falha ao gravar a chave da estação: " + s.message());
  }
}

bool StationSecurity::load_from_file() {
  std::string bytes;
  Status s = env_->ReadFile(key_path_, &bytes);
  std::string error;
  if (!s.ok()) {
    error = s.message();
  } else {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
    if (key == nullptr) {
      error = openssl_error("chave PEM inválida");
    } else {
      private_key_.reset(key);
      try {
        load_public_key();
        return true;
      } catch (const std::exception& e) {
        private_key_.reset();
        error = e.what();
      }
    }
  }
  config::logger().error("Erro ao ler chave: {}", error);
  return false;
}

void StationSecurity::load_public_key() {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), private_key_.get()) != 1) {
    throw std::runtime_error(openssl_error("Falha ao derivar a chave pública"));
  }
  public_key_pem_ = bio_text(bio.get());
}

void StationSecurity::secure_file_permissions(const std::string& filepath) const {
  try {
    std::string error = security::restrict_to_owner(filepath);
    if (!error.empty()) config::logger().warn("Erro permissões: {}", error);
  } catch (const std::exception& e) {
    config::logger().warn("Erro permissões: {}", e.what());
  }
}

std::string StationSecurity::sign_payload(std::string_view payload_string) const {
  if (!private_key_) {
    throw std::runtime_error("Nenhuma chave da estação carregada: o arquivo " + key_path_ +
                             " existe mas não pôde ser lido");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, private_key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(payload_string.data()),
                     payload_string.size()) != 1) {
    throw std::runtime_error(openssl_error("Falha ao assinar"));
  }
  std::vector<unsigned char> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(payload_string.data()),
                     payload_string.size()) != 1) {
    throw std::runtime_error(openssl_error("Falha ao assinar"));
  }
  return nfe::HexLower(std::string_view(reinterpret_cast<const char*>(sig.data()), len));
}

}  // namespace korvana
