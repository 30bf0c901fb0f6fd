/*
 * Reduces an MD5 digest to eight digits without big-number arithmetic; an empty id is still
 * hashed, unlike an unset one.
 */
#include "core/nfe/builders/cnf.h"

#include <openssl/evp.h>

#include <cstdio>

namespace korvana::builders {

std::string gerar_cnf_por_uuid(const std::optional<std::string>& document_id) {
  if (!document_id) return "12345678";
  const std::string& text = *document_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  // The digest as a big-endian integer modulo 10^8, byte by byte.
  unsigned long long rem = 0;
  // The remainder stays below 10^8, so rem * 256 + 255 fits easily in 64 bits.
  for (unsigned int i = 0; i < len; ++i) rem = (rem * 256 + digest[i]) % 100000000ULL;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08llu", rem);
  return buf;
}

}  // namespace korvana::builders
