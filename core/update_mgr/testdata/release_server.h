// Test helpers for the update checker: a release server on loopback, and
// release keys, manifests and signatures made with the openssl command line
// (test-only keys, made afresh by each test and never committed).
//
// ReleaseServer serves whatever the test puts at a path (status, body, a
// delay before the answer, a stall or a cut in the middle of the body) and
// records every path asked for. It runs on its own thread on a free port of
// 127.0.0.1 until destroyed. Thread-safe.
#ifndef KORVANA_CORE_UPDATE_MGR_TESTDATA_RELEASE_SERVER_H_
#define KORVANA_CORE_UPDATE_MGR_TESTDATA_RELEASE_SERVER_H_

#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace update_testing {

struct Served {
  int status = 200;
  std::string body;
  int delay_ms = 0;      // before the answer starts
  int stall_ms = 0;      // after half of the body
  bool cut = false;      // the connection closes after half of the body
  bool chunked = false;  // no Content-Length, chunked transfer coding
  bool endless = false;  // chunked, the body repeated without end
};

class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Served s;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req.path);
        auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          res.set_content("not found", "text/plain");
          return;
        }
        s = it->second;
      }
      Sleep(s.delay_ms);
      res.status = s.status;
      if (s.endless) {
        auto body = std::make_shared<std::string>(s.body);
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, body](size_t, httplib::DataSink& sink) {
                                           return !stopping_ && sink.write(body->data(), body->size());
                                         });
        return;
      }
      if (s.status != 200 || (!s.cut && !s.stall_ms)) {
        if (s.chunked) {
          auto body = std::make_shared<std::string>(s.body);
          res.set_chunked_content_provider(
              "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                  size_t n = std::min<size_t>(4000, body->size() - offset);
                  sink.write(body->data() + offset, n);
                } else {
                  sink.done();
                }
                return true;
              });
        } else {
          res.set_content(s.body, "application/octet-stream");
        }
        return;
      }
      auto body = std::make_shared<std::string>(s.body);
      auto provider = [this, body, s](size_t offset, httplib::DataSink& sink) {
        size_t half = body->size() / 2;
        if (offset < half) {
          sink.write(body->data() + offset, half - offset);
          return true;
        }
        if (s.cut) return false;  // closes the connection part-way
        Sleep(s.stall_ms);
        if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
        if (s.chunked) sink.done();
        return true;
      };
      if (s.chunked) {
        res.set_chunked_content_provider("application/octet-stream", provider);
      } else {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                   return provider(offset, sink);
                                 });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that has entered its accept loop: a test that
    // makes no request could otherwise stop it too early and wait forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    korvana::testing::WaitForPort(port_, 10);
  }
  ~ReleaseServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  void Put(const std::string& path, Served s) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(s);
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(path);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Sleep(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Served> files_;
  std::vector<std::string> requests_;
};

// The process's log lines while the object lives (it replaces the default
// logger; one object at a time).
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        previous_(spdlog::default_logger()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Release keys in `dir`, made with openssl: release-key.pem and its public
// half anchor.pem (the trust anchor), for "ec" (P-256) or "rsa" (2048 bits).
inline void MakeReleaseKey(const std::string& dir, const std::string& kind) {
  using korvana::testing::RunCommand;
  std::string key = dir + "/release-key.pem";
  auto r = kind == "ec" ? RunCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-out", key})
                        : RunCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                      "rsa_keygen_bits:2048", "-out", key});
  if (r.exit_code != 0) throw std::runtime_error("openssl genpkey: " + r.err);
  r = RunCommand({"openssl", "pkey", "-in", key, "-pubout", "-out", dir + "/anchor.pem"});
  if (r.exit_code != 0) throw std::runtime_error("openssl pkey: " + r.err);
}

// The detached signature of `bytes` (a manifest) by the key in `dir`, as the
// release procedure makes it: openssl dgst -sha256 -sign release-key.pem.
inline std::string Sign(const std::string& dir, const std::string& bytes) {
  using korvana::testing::RunCommand;
  static std::atomic<int> n{0};
  std::string file = dir + "/to-sign-" + std::to_string(n++);
  korvana::testing::WriteFile(file, bytes);
  auto r = RunCommand({"openssl", "dgst", "-sha256", "-sign", dir + "/release-key.pem", "-out",
                       file + ".sig", file});
  if (r.exit_code != 0) throw std::runtime_error("openssl dgst: " + r.err);
  return korvana::testing::ReadFile(file + ".sig");
}

// The SHA-256 of `bytes` in lowercase hexadecimal, as openssl dgst computes it.
inline std::string Sha256Hex(const std::string& dir, const std::string& bytes) {
  using korvana::testing::RunCommand;
  static std::atomic<int> n{0};
  std::string file = dir + "/to-hash-" + std::to_string(n++);
  korvana::testing::WriteFile(file, bytes);
  auto r = RunCommand({"openssl", "dgst", "-sha256", "-r", file});
  if (r.exit_code != 0) throw std::runtime_error("openssl dgst: " + r.err);
  return r.out.substr(0, 64);
}

// The manifest of a release of `exe` (what scripts/sign_release.sh writes).
inline std::string Manifest(const std::string& dir, const std::string& version,
                            const std::string& exe, const std::string& platform) {
  return "format=korvana-release-1\nversion=" + version + "\nplatform=" + platform +
         "\nsize=" + std::to_string(exe.size()) + "\nsha256=" + Sha256Hex(dir, exe) + "\n";
}

}  // namespace update_testing

#endif  // KORVANA_CORE_UPDATE_MGR_TESTDATA_RELEASE_SERVER_H_
