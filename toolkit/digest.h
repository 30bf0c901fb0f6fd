// Hexadecimal text and message digests of bytes, for every part of the agent
// and its test support: SHA-1 (the NFC-e QR code, the XML signature's
// DigestValue) and SHA-256 (fingerprints, file names, checksums, downloads).
//
// The functions take the bytes as they are (no text conversion) and return
// the digest either raw (20 or 32 bytes in a std::string) or as hexadecimal
// digits, lower-case unless the name says Upper. A digest that the crypto
// library cannot compute throws nfe::Error; the hex functions never throw.
//
// Sha256Stream computes one SHA-256 piece by piece, for data that is never
// held whole (a download written to disk as it arrives).
//
// The free functions keep no state and are thread-safe; a Sha256Stream is
// owned by its caller and used by one thread at a time.
#ifndef NFE_TOOLKIT_DIGEST_H_
#define NFE_TOOLKIT_DIGEST_H_

#include <memory>
#include <string>
#include <string_view>

namespace nfe {

// Two digits per byte, most significant nibble first.
std::string HexLower(std::string_view bytes);
std::string HexUpper(std::string_view bytes);

// Raw digests: 20 bytes for SHA-1, 32 for SHA-256.
std::string Sha1(std::string_view bytes);
std::string Sha256(std::string_view bytes);

// The same as 40 or 64 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

class Sha256Stream {
 public:
  Sha256Stream();  // throws nfe::Error when the digest cannot be started
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given to Update, raw or as lower-case hex.
  // Ends the computation: a second call, or a failure of the crypto library
  // along the way, throws nfe::Error.
  std::string Final();
  std::string FinalHex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  bool ok_ = true;
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_DIGEST_H_
