// ConnectionServer: the httplib::Server under the HTTP layer, with the
// connection handling the agent needs on a station:
//
//  - each connection runs on a thread of its own (a slow SEFAZ call never
//    holds up another request), up to Limits::max_connections at once;
//  - past the cap, the connection that has been waiting longest for its
//    request headers or its body (an idle keep-alive or a client trickling
//    bytes), or one already answered and draining its client's last bytes,
//    is closed to make room (its thread may take a moment to go: at most 8
//    such threads beyond the cap, for which a newcomer waits up to 0.1 s);
//    when every connection is busy with a request, the newcomer is answered
//    503 at once and closed, and the others go on being served;
//  - a request's headers must arrive within Limits::header_timeout of the
//    connection's accept (the first request) or of the first byte of the
//    request (a later one on a kept-alive connection), and are at most
//    Limits::max_header_bytes long; otherwise the connection is closed;
//  - a request's body must arrive whole within Limits::body_timeout of its
//    headers and, after the first Limits::body_grace, at no less than
//    Limits::body_min_rate bytes a second on average; otherwise the read
//    fails;
//  - bodies in memory or on their way share the server's BodyBudget of
//    Limits::body_budget bytes: a request reserves its body (reserve_body(),
//    from a handler, before or while reading it) and gives it back once its
//    handler is done with it (release_body(), before the answer is written,
//    so that a client that got its answer finds its share free for its next
//    request; at the latest when the answer is written);
//  - the listening socket's backlog is Limits::backlog.
//
// Ownership and threads: the object owns its connection threads and its body
// budget; stop() (from any thread) closes the connections that wait for a
// request and waits until every connection thread has ended.
// close_after_answer(), body_read(), reserve_body(), release_body() and
// current_share() are for handlers: they act on the request of the calling
// thread (its connection thread knows which request it serves), and do
// nothing (reserve_body() grants) outside one of this server's requests.
#ifndef KORVANA_CORE_HTTP_CONNECTION_SERVER_H_
#define KORVANA_CORE_HTTP_CONNECTION_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/http/body_budget.h"

namespace korvana::http {

struct Limits {
  size_t max_connections = 256;
  std::chrono::milliseconds header_timeout{10000};
  size_t max_header_bytes = 64 * 1024;
  int backlog = 1024;
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds body_grace{5000};
  size_t body_min_rate = 64 * 1024;  // bytes a second, after body_grace
  size_t body_budget = 256u * 1024 * 1024;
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

  // From a request handler: takes `bytes` more of the shared body budget for
  // this request; false (nothing taken) when the budget cannot hold them.
  bool reserve_body(size_t bytes);
  // From a request handler: the request's body (and what was parsed from
  // it) is gone from memory; its share of the budget comes back now.
  void release_body();
  // From a request handler: the share of the calling thread's request, for
  // what reads its body later (Request::json()); null outside a request of
  // this server.
  BodyShare* current_share();
  // From a request handler: the body has been read (or given up); from now on
  // the connection is busy, not evictable, and under no body deadline.
  static void body_read();

  // Body bytes reserved now by all requests.
  size_t bodies_in_flight() const { return budget_.in_use(); }

  // Connections being served now.
  size_t connections() const;

  // Waits until no connection thread is left (the task queue's shutdown).
  void wait_for_connections();

 private:
  enum class State { kHeaders, kBody, kBusy, kClosing };
  struct Connection {
    socket_t sock;
    State state;
    std::chrono::steady_clock::time_point since;  // of the state
  };
  class Stream;
  struct Current;
  static thread_local Current* t_current_;

  bool process_and_close_socket(socket_t sock) override;
  void serve(socket_t sock, uint64_t id);
  void set_state(uint64_t id, State state);
  bool evict_one_waiting();

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Connection> live_;
  uint64_t next_id_ = 0;
  BodyBudget budget_;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_CONNECTION_SERVER_H_
