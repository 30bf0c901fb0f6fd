// Support shared by the project's tests: temporary directories, running
// command-line tools as separate processes, free loopback ports, and test
// certificates made with the openssl command line (never committed).
//
// Everything here is for tests only; nothing of the agent links it.
#ifndef KORVANA_TESTS_TESTING_H_
#define KORVANA_TESTS_TESTING_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/test_company.h"

namespace korvana::testing {

// A new empty directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the object's lifetime, for the few
// tests that check what the agent's parts do with its working directory
// (their default directory, the XML archive's relative storage/ folder).
// Parts that take a directory or an Env are tested over a TempDir or an
// in-memory Env instead: the working directory is the whole process's.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when the process could not be started or died by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) without a shell and waits for it; `input`
// is written to its standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Paths of the source tree and of the NF-e reference material inside it.
std::string SourcePath(const std::string& rel);
std::string ReferencePath(const std::string& rel);  // the schemas (data/schemas) or tests/reference
std::string BinaryPath(const std::string& rel);     // below the build directory

// A self-signed A1 look-alike made with openssl in `dir`: key.pem, cert.pem and
// a PKCS#12 file a1.pfx (or a1-legacy.pfx with RC2/3DES when legacy is true)
// protected by `password`. Returns the path of the .pfx file.
struct TestCertificate {
  std::string pfx_path;
  std::string cert_pem_path;
  std::string key_pem_path;
  std::string password;
  std::string pfx_base64;  // the .pfx file's bytes in Base64, as a front end sends it
};
TestCertificate MakeTestCertificate(const std::string& dir, bool legacy = false,
                                    const std::string& password = "1234",
                                    const std::string& cn = kCertificateCn);

std::string Base64Encode(const std::string& bytes);

// The bytes given as numbers or characters: Bytes({0x1B, '@'}).
std::string Bytes(std::initializer_list<int> values);

// The command line of a headless Chromium (found on PATH) in the fresh
// profile `profile_dir`, with the network-quiet flags; --no-sandbox only when
// running as root. Append the action (--dump-dom, --screenshot=...) and URL.
std::vector<std::string> ChromiumCommand(const std::string& profile_dir);

// Waits until something accepts TCP connections on 127.0.0.1:port, up to
// `seconds`. Returns false on time-out.
bool WaitForPort(int port, double seconds);

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_TESTING_H_
