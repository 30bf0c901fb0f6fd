#include "core/http/connection_server.h"

#include "core/http/app.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace korvana::http {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after = false;

#ifdef _WIN32
constexpr int kNoSignal = 0;
int wait_for(socket_t s, short events, int ms) {
  WSAPOLLFD p{s, events, 0};
  return ::WSAPoll(&p, 1, ms);
}
void close_socket(socket_t s) { ::closesocket(s); }
constexpr int kShutBoth = SD_BOTH;
constexpr int kShutWrite = SD_SEND;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
int wait_for(socket_t s, short events, int ms) {
  pollfd p{s, events, 0};
  int r;
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  return r;
}
void close_socket(socket_t s) { ::close(s); }
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kShutWrite = SHUT_WR;
#endif

int ms_until(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void address_of(socket_t s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// Answers 503 without ever waiting on the client (this runs on the accepting
// thread): what it has sent already is drained so that the close does not
// turn into a reset.
void refuse_busy(socket_t s) {
  const std::string page = error_page(503);
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " + std::to_string(page.size()) +
      "\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: " + kNoFramingPolicy +
      "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + page;
  if (wait_for(s, POLLOUT, 0) > 0)
    (void)::send(s, answer.data(), static_cast<int>(answer.size()), kNoSignal);
  ::shutdown(s, kShutWrite);
  char buf[4096];
  for (int i = 0; i < 16 && wait_for(s, POLLIN, 0) > 0; ++i)
    if (::recv(s, buf, sizeof buf, 0) <= 0) break;
  close_socket(s);
}

// After an answer given with the body unread: the client may still be
// sending it, and closing now would reset the connection before it reads the
// answer. Reads and drops what comes for a short while first.
void linger_then_close(socket_t s) {
  ::shutdown(s, kShutWrite);
  const auto until = Clock::now() + std::chrono::seconds(2);
  char buf[65536];
  while (Clock::now() < until && wait_for(s, POLLIN, ms_until(until)) > 0)
    if (::recv(s, buf, sizeof buf, 0) <= 0) break;
}

// Runs listen_internal's tasks on the accepting thread itself: the server
// decides there whether a connection gets a thread.
class InlineQueue final : public httplib::TaskQueue {
 public:
  explicit InlineQueue(ConnectionServer* server) : server_(server) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_->wait_for_connections(); }

 private:
  ConnectionServer* server_;
};

}  // namespace

// The socket as httplib reads and writes it, with a deadline and a size cap
// on the request headers, a deadline and a minimum rate for the body, and the
// read and write time-outs after them.
class ConnectionServer::Stream final : public httplib::Stream {
 public:
  Stream(socket_t sock, const Limits& limits, std::chrono::seconds read_timeout,
         std::chrono::seconds write_timeout)
      : sock_(sock), limits_(limits), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // A new request: its headers are due within the header time-out from now.
  void expect_headers() {
    in_headers_ = true;
    header_bytes_ = 0;
    deadline_ = Clock::now() + limits_.header_timeout;
  }
  void headers_read() { in_headers_ = false; }
  bool reading_headers() const { return in_headers_; }
  // A body follows the headers: it is due by body_deadline().
  void expect_body() {
    in_body_ = true;
    body_bytes_ = 0;
    body_start_ = Clock::now();
  }
  void body_done() { in_body_ = false; }
  bool has_buffered() const { return pos_ < len_; }

  bool is_readable() const override {
    if (pos_ < len_) return true;
    if (in_body_ && Clock::now() >= body_deadline()) return false;
    return wait_for(sock_, POLLIN, read_wait_ms()) > 0;
  }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count() * 1000)) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (in_headers_) {
      header_bytes_ += n;
      if (header_bytes_ > limits_.max_header_bytes) return -1;
    }
    if (in_body_) body_bytes_ += n;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, static_cast<int>(size), kNoSignal);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  int read_wait_ms() const {
    if (in_headers_) return ms_until(deadline_);
    const int timeout = static_cast<int>(read_timeout_.count() * 1000);
    if (in_body_) return std::min(timeout, ms_until(body_deadline()));
    return timeout;
  }
  // The whole body within body_timeout; after body_grace, at least
  // body_min_rate bytes a second on average.
  Clock::time_point body_deadline() const {
    const auto earned = std::chrono::milliseconds(
        limits_.body_min_rate == 0 ? limits_.body_timeout.count()
                                   : static_cast<int64_t>(body_bytes_ * 1000 / limits_.body_min_rate));
    return body_start_ + std::min(limits_.body_timeout, limits_.body_grace + earned);
  }

  socket_t sock_;
  const Limits& limits_;
  std::chrono::seconds read_timeout_, write_timeout_;
  bool in_headers_ = true;
  size_t header_bytes_ = 0;
  Clock::time_point deadline_;
  bool in_body_ = false;
  size_t body_bytes_ = 0;
  Clock::time_point body_start_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// The request a connection thread is serving, for the handlers' calls.
struct ConnectionServer::Current {
  ConnectionServer* server;
  uint64_t id;
  Stream* stream;
  BodyShare share;  // of the server's body budget
};

thread_local ConnectionServer::Current* ConnectionServer::t_current_ = nullptr;

ConnectionServer::ConnectionServer(Limits limits)
    : limits_(limits), budget_(limits.body_budget) {
  new_task_queue = [this] { return new InlineQueue(this); };
}

ConnectionServer::~ConnectionServer() { wait_for_connections(); }

bool ConnectionServer::apply_backlog() {
  socket_t s = svr_sock_;
  if (s == INVALID_SOCKET) return false;
  // Listening again on a bound, listening socket only changes its backlog.
  return ::listen(s, limits_.backlog) == 0;
}

void ConnectionServer::close_after_answer() { t_close_after = true; }

BodyShare* ConnectionServer::current_share() {
  Current* c = t_current_;
  return c && c->server == this ? &c->share : nullptr;
}

bool ConnectionServer::reserve_body(size_t bytes) {
  BodyShare* share = current_share();
  return !share || share->reserve(bytes);
}

void ConnectionServer::release_body() {
  if (BodyShare* share = current_share()) share->release();
}

void ConnectionServer::body_read() {
  Current* c = t_current_;
  if (!c) return;
  c->stream->body_done();
  c->server->set_state(c->id, State::kBusy);
}

size_t ConnectionServer::connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_.size();
}

void ConnectionServer::wait_for_connections() {
  std::unique_lock<std::mutex> l(mu_);
  // Those waiting for a request or its body would hold the stop up to their
  // deadlines.
  for (auto& [id, c] : live_)
    if (c.state != State::kBusy) ::shutdown(c.sock, kShutBoth);
  cv_.wait(l, [this] { return live_.empty(); });
}

bool ConnectionServer::evict_one_waiting() {
  Connection* oldest = nullptr;
  // One answered and draining what its client still sends; else the one
  // waiting for headers or reading a body the longest: an idle keep-alive,
  // or a client trickling bytes (a real client sends its request at once).
  // Whatever its age: slow clients that come in waves would otherwise all
  // be too young to go for a moment, and every newcomer would get 503.
  for (auto& [id, c] : live_) {
    if (c.state == State::kClosing) {
      oldest = &c;
      break;
    }
    if (c.state != State::kBusy && (!oldest || c.since < oldest->since)) oldest = &c;
  }
  if (!oldest) return false;
  ::shutdown(oldest->sock, kShutBoth);  // its thread sees the end and leaves
  oldest->state = State::kBusy;
  return true;
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  uint64_t id;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Evicted connections still count until their threads have gone; a few
    // of them at most may be on their way out at once. Their threads leave
    // within moments: a newcomer waits that long rather than get 503.
    cv_.wait_for(l, std::chrono::milliseconds(100),
                 [this] { return live_.size() < limits_.max_connections + 8; });
    if (live_.size() >= limits_.max_connections &&
        (live_.size() >= limits_.max_connections + 8 || !evict_one_waiting())) {
      refuse_busy(sock);
      return false;
    }
    id = next_id_++;
    live_[id] = Connection{sock, State::kHeaders, Clock::now()};
  }
  std::thread([this, sock, id] { serve(sock, id); }).detach();
  return true;
}

void ConnectionServer::set_state(uint64_t id, State state) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.state = state;
  it->second.since = Clock::now();
}

void ConnectionServer::serve(socket_t sock, uint64_t id) {
  Stream strm(sock, limits_, std::chrono::seconds(read_timeout_sec_),
              std::chrono::seconds(write_timeout_sec_));
  Current current{this, id, &strm, BodyShare(&budget_)};
  t_current_ = &current;
  size_t left = keep_alive_max_count_;
  bool first = true;
  while (svr_sock_ != INVALID_SOCKET && left > 0) {
    // Between requests the connection may stay idle up to the keep-alive
    // time-out; the header time-out runs from the first byte of the next
    // request (from the accept for the first one).
    if (!first && !strm.has_buffered() &&
        wait_for(sock, POLLIN, static_cast<int>(keep_alive_timeout_sec_ * 1000)) <= 0)
      break;
    if (!first) set_state(id, State::kHeaders);  // a request begins: not idle any more
    first = false;
    strm.expect_headers();
    t_close_after = false;
    bool connection_closed = false, got_headers = false;
    bool ok = process_request(strm, left == 1, connection_closed, [&](httplib::Request& req) {
      got_headers = true;
      strm.headers_read();
      const std::string length = req.get_header_value("Content-Length");
      const bool body = (!length.empty() && length != "0") ||
                        req.get_header_value("Transfer-Encoding").find("chunked") !=
                            std::string::npos;
      if (body) strm.expect_body();
      set_state(id, body ? State::kBody : State::kBusy);
    });
    // The answer is written: the request's body is gone from memory (its
    // share normally came back before, from the handler).
    strm.body_done();
    current.share.release();
    // Headers that never came whole (late, too long, malformed): the library
    // may have answered 400, but the connection ends here.
    if (!got_headers) break;
    if (t_close_after) {
      set_state(id, State::kClosing);
      linger_then_close(sock);
      break;
    }
    // Headers that never came whole (deadline or size) end the connection
    // after their answer: it is not kept alive for another request.
    if (!ok || connection_closed || strm.reading_headers()) break;
    set_state(id, State::kHeaders);
    --left;
  }
  t_current_ = nullptr;
  ::shutdown(sock, kShutBoth);
  close_socket(sock);
  std::lock_guard<std::mutex> l(mu_);
  live_.erase(id);
  cv_.notify_all();
}

}  // namespace korvana::http
