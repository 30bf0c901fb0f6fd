// Plain HTTP(S) GET requests for the update checker, over libcurl.
//
// Only http and https URLs are fetched (also after a redirect; at most five
// redirects are followed). Proxies from the environment are not used: the
// agent reads no environment variables. TLS peers are verified against the
// system's certificate store.
//
// Thread-safety: each call uses its own curl handle; calls may run on any
// thread at once. A call returns early (as a transport failure) once `*cancel`
// becomes true.
#ifndef KORVANA_CORE_UPDATE_MGR_HTTP_GET_H_
#define KORVANA_CORE_UPDATE_MGR_HTTP_GET_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvana::update {

struct HttpResult {
  bool transferred = false;  // the whole answer arrived (status line, headers and body)
  long status = 0;           // HTTP status, 0 when none was received
  std::string error;         // curl's text when !transferred
  bool ok() const { return transferred && status == 200; }
};

// GET `url` with a time-out of `timeout_seconds` for the whole exchange; the
// body goes to *body. A body larger than `max_bytes` ends the transfer as a
// failure.
HttpResult http_get_text(const std::string& url, long timeout_seconds, size_t max_bytes,
                         std::string* body, const std::atomic<bool>* cancel);

// GET `url`, handing the body of a 200 answer to `sink` as it arrives, in
// pieces of at most `piece` bytes; the body of any other answer is dropped.
// `timeout_seconds` bounds the connection set-up and every wait for data: a
// transfer that stalls for that long breaks off. `sink` returning false
// breaks the transfer off too.
HttpResult http_get_stream(const std::string& url, long timeout_seconds, size_t piece,
                           const std::function<bool(std::string_view)>& sink,
                           const std::atomic<bool>* cancel);

}  // namespace korvana::update

#endif  // KORVANA_CORE_UPDATE_MGR_HTTP_GET_H_
