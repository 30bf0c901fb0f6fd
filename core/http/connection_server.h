// ConnectionServer: the httplib::Server under the HTTP layer, with the
// connection handling the agent needs on a station:
//
//  - each connection runs on a thread of its own (a slow SEFAZ call never
//    holds up another request), up to Limits::max_connections at once;
//  - past the cap, a connection that has been waiting for its request headers
//    for over a second (an idle keep-alive or a client trickling bytes) is
//    closed to make room (its thread may take a moment to go: at most 8 such
//    threads beyond the cap); when none is, the newcomer is answered 503 at
//    once and closed, and the others go on being served;
//  - a request's headers must arrive within Limits::header_timeout of the
//    connection's accept (the first request) or of the first byte of the
//    request (a later one on a kept-alive connection), and are at most
//    Limits::max_header_bytes long; otherwise the connection is closed;
//  - the listening socket's backlog is Limits::backlog.
//
// Ownership and threads: the object owns its connection threads; stop() (from
// any thread) closes the connections that wait for a request and waits until
// every connection thread has ended. close_after_answer() is for handlers.
#ifndef KORVANA_CORE_HTTP_CONNECTION_SERVER_H_
#define KORVANA_CORE_HTTP_CONNECTION_SERVER_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace korvana::http {

struct Limits {
  size_t max_connections = 256;
  std::chrono::milliseconds header_timeout{10000};
  size_t max_header_bytes = 64 * 1024;
  int backlog = 128;
};

class ConnectionServer final : public httplib::Server {
 public:
  explicit ConnectionServer(Limits limits = Limits());
  ~ConnectionServer() override;

  // Sets the backlog of the bound socket; call after bind_to_port() or
  // bind_to_any_port(), before listen_after_bind().
  bool apply_backlog();

  // From a request handler: the connection is closed once this answer is
  // written (its body was left unread).
  static void close_after_answer();

  // Connections being served now.
  size_t connections() const;

  // Waits until no connection thread is left (the task queue's shutdown).
  void wait_for_connections();

 private:
  struct Connection {
    socket_t sock;
    bool waiting;  // for a request's headers
    std::chrono::steady_clock::time_point since;
  };
  class Stream;

  bool process_and_close_socket(socket_t sock) override;
  void _serve(socket_t sock, uint64_t id);
  void _set_waiting(uint64_t id, bool waiting);
  bool _evict_one_waiting();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Connection> live_;
  uint64_t next_id_ = 0;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_CONNECTION_SERVER_H_
