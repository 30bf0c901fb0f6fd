/*
 * Makes RSA keys and X.509 certificates with OpenSSL and writes them to files: a self-signed CA,
 * and end certificates signed by such a CA or by their own key. MakeCertificate reads the CA back
 * from its PEM paths through LoadCa, so those files must still exist when a spec names an issuer.
 * It also packs key, certificate and issuer into a PKCS#12 file and returns the same bytes as
 * Base64. File names within a directory are fixed, so a second call of the same function on one
 * directory overwrites the first result.
 */
#include "tests/test_certificates.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace korvana::testing {
namespace {

// Throws, so a failed step ends the whole call and no partly filled result is returned; files
// already written stay on disk.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> NewKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  Check(k != nullptr, "EVP_RSA_gen");
  return {k, EVP_PKEY_free};
}

// Writes the certificate when `cert` is set, otherwise the key, so callers pass null for the
// other. The key is stored unencrypted, as no cipher is given.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "fopen");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so the handle is released even when the write failed.
  std::fclose(f);
  Check(ok, "PEM_write");
}

template <class T, void (*Free)(T*)>
std::unique_ptr<T, void (*)(T*)> Own(T* p) {
  // A null `p` is fine: unique_ptr does not call its deleter then. MakeCertificate relies on this
  // when there is no issuer.
  return std::unique_ptr<T, void (*)(T*)>(p, Free);
}

// The otherName 2.16.76.1.3.3 holding `cnpj` as an OCTET STRING, as the
// ICP-Brasil profile writes it.
void AddCnpjOtherName(X509* cert, const std::string& cnpj) {
  // Ownership moves inward step by step: `type` takes `value`, `gn` takes `type`, and `names`
  // takes `gn`. Freeing `names` at the end therefore releases them all, and the certificate keeps
  // its own encoded copy.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(cnpj.data()),
                        static_cast<int>(cnpj.size()));
  ASN1_TYPE* type = ASN1_TYPE_new();
  ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, value);
  Check(GENERAL_NAME_set0_othername(gn, OBJ_txt2obj("2.16.76.1.3.3", 1), type) == 1, "othername");
  sk_GENERAL_NAME_push(names, gn);
  Check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1,
        "subjectAltName");
  GENERAL_NAMES_free(names);
}

// The caller owns both objects and must free them.
void LoadCa(const TestCa& ca, X509** cert, EVP_PKEY** key) {
  FILE* f = std::fopen(ca.cert_pem_path.c_str(), "rb");
  Check(f != nullptr, "open CA");
  *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(ca.key_pem_path.c_str(), "rb");
  Check(f != nullptr, "open CA key");
  *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  Check(*cert != nullptr && *key != nullptr, "read CA");
}

}  // namespace

TestCa MakeTestCa(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  TestCa ca{dir + "/ca.pem", dir + "/ca.key"};
  auto key = NewKey();
  auto cert = Own<X509, X509_free>(X509_new());
  // The version field counts from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one day ago until 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("BR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Copies the name as it is now, so the subject has to be complete first. Issuer equal to subject
  // makes this self-issued.
  X509_set_issuer_name(cert.get(), subject);
  // Must precede the extensions: the "hash" key identifier is computed from the public key.
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "CA extension");
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so signing comes last.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  WritePem(ca.cert_pem_path, cert.get(), nullptr);
  WritePem(ca.key_pem_path, nullptr, key.get());
  return ca;
}

TestCertificate MakeCertificate(const std::string& dir, const CertificateSpec& spec) {
  std::filesystem::create_directories(dir);
  TestCertificate c;
  c.key_pem_path = dir + "/key.pem";
  c.cert_pem_path = dir + "/cert.pem";
  c.pfx_path = dir + "/a1.pfx";
  c.password = spec.password;

  auto key = NewKey();
  auto cert = Own<X509, X509_free>(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER integer needs no leading zero byte and stays within 8
  // bytes.
  serial[0] &= 0x7f;
  auto bn = Own<BIGNUM, BN_free>(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Both limits are offsets from now, so a negative not_after_seconds gives an expired
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before_seconds));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after_seconds));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("BR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ICP-Brasil"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key.get());
  if (!spec.san_cnpj.empty()) AddCnpjOtherName(cert.get(), spec.san_cnpj);

  X509* ca_cert = nullptr;
  EVP_PKEY* ca_key = nullptr;
  // Without an issuer both pointers stay null, and the issuer name, extension context and signing
  // key below fall back to the certificate's own.
  if (spec.issuer) LoadCa(*spec.issuer, &ca_cert, &ca_key);
  auto ca_cert_owner = Own<X509, X509_free>(ca_cert);
  auto ca_key_owner = Own<EVP_PKEY, EVP_PKEY_free>(ca_key);
  X509_set_issuer_name(cert.get(), ca_cert ? X509_get_subject_name(ca_cert) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca_cert ? ca_cert : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment"},
        std::pair{NID_ext_key_usage, "clientAuth,emailProtection"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
  }
  Check(X509_sign(cert.get(), ca_key ? ca_key : key.get(), EVP_sha256()) > 0, "X509_sign");
  WritePem(c.cert_pem_path, cert.get(), nullptr);
  WritePem(c.key_pem_path, nullptr, key.get());

  STACK_OF(X509)* chain = nullptr;
  if (ca_cert) {
    // The stack only borrows ca_cert. sk_X509_free releases the stack alone, and ca_cert_owner
    // frees the certificate; sk_X509_pop_free here would free it twice.
    chain = sk_X509_new_null();
    sk_X509_push(chain, ca_cert);
  }
  PKCS12* p12 = PKCS12_create(spec.password.c_str(), spec.cn.c_str(), key.get(), cert.get(), chain,
                              0, 0, 0, 0, 0);
  sk_X509_free(chain);
  Check(p12 != nullptr, "PKCS12_create");
  // Starting from null makes i2d_PKCS12 allocate the buffer, which is copied into `bytes` and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  Check(len > 0, "i2d_PKCS12");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  WriteFile(c.pfx_path, bytes);
  c.pfx_base64 = Base64Encode(bytes);
  return c;
}

}  // namespace korvana::testing
