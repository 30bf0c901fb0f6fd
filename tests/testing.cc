/*
 * Undoes the temporary directory and working directory changes when their guard objects go out of
 * scope, moves whole files in and out of strings, and builds paths from roots fixed at compile
 * time. Certificate making ties the pieces together: it runs openssl through RunCommand to write
 * the key, certificate and .pfx into the caller's directory, then reads the .pfx back and encodes
 * it. Results of openssl are checked by exit code, and a failure carries its standard error in the
 * exception.
 */
#include "tests/testing.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvana::testing {

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

// old_ is read in the initializer list, before the directory changes. If the change throws, the
// object was not constructed and its destructor does not run.
ScopedChdir::ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}
ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int b : values) s.push_back(static_cast<char>(b));
  return s;
}

// Binary mode keeps line endings and other bytes unchanged on Windows. A file that cannot be
// opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << contents;
}

std::string SourcePath(const std::string& rel) {
  return std::string(KORVANA_SOURCE_ROOT) + "/" + rel;
}
std::string ReferencePath(const std::string& rel) {
  // The official schemas are shipped with the agent under data/schemas; the
  // other reference tables (generator inputs) live beside the tests.
  const std::string schemas = "nfe-schemas/";
  // Only a leading "nfe-schemas/" is redirected, and the prefix is dropped: "nfe-schemas/a.xsd"
  // becomes data/schemas/a.xsd, while "x/a.xsd" stays below tests/reference.
  if (rel.compare(0, schemas.size(), schemas) == 0)
    return std::string(KORVANA_SOURCE_ROOT) + "/data/schemas/" + rel.substr(schemas.size());
  return std::string(KORVANA_SOURCE_ROOT) + "/tests/reference/" + rel;
}
std::string BinaryPath(const std::string& rel) {
  return std::string(KORVANA_BINARY_DIR) + "/" + rel;
}

std::string Base64Encode(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Comparing i + 2 with the size avoids subtracting from an unsigned size, which would wrap
  // around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += '=';
  }
  return out;
}

TestCertificate MakeTestCertificate(const std::string& dir, bool legacy,
                                    const std::string& password, const std::string& cn) {
  TestCertificate c;
  c.key_pem_path = dir + "/key.pem";
  c.cert_pem_path = dir + "/cert.pem";
  c.pfx_path = dir + (legacy ? "/a1-legacy.pfx" : "/a1.pfx");
  c.password = password;
  // An existing certificate is reused with its key, so a modern and a legacy .pfx made in one
  // directory hold the same identity. `cn` therefore takes effect only on the call that creates
  // the certificate.
  if (!std::filesystem::exists(c.cert_pem_path)) {
    auto r = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         c.key_pem_path, "-out", c.cert_pem_path, "-days", "365", "-subj",
                         "/C=BR/O=ICP-Brasil/CN=" + cn});
    if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  }
  std::vector<std::string> argv = {"openssl",      "pkcs12",   "-export",         "-inkey",
                                   c.key_pem_path, "-in",      c.cert_pem_path,   "-out",
                                   c.pfx_path,     "-passout", "pass:" + password};
  // The .pfx is written again on each call, so `password` applies even when the certificate is
  // reused.
  if (legacy) argv.push_back("-legacy");
  auto r = RunCommand(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl pkcs12 failed: " + r.err);
  c.pfx_base64 = Base64Encode(ReadFile(c.pfx_path));
  return c;
}

}  // namespace korvana::testing
