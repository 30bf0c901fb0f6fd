// A plain TCP connection to the agent on the loopback interface, for tests
// that write requests by hand (slow senders, raw headers, partial bodies).
// The caller owns the descriptor it gets and closes it. Thread-safe.
#ifndef KORVANA_TESTS_AGENT_LOOPBACK_SOCKET_H_
#define KORVANA_TESTS_AGENT_LOOPBACK_SOCKET_H_

namespace korvana::testing {

// A connected socket to 127.0.0.1:`port` whose reads give up after
// `receive_timeout_s` seconds, or -1 when nothing accepts there.
int ConnectLoopback(int port, int receive_timeout_s);

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_AGENT_LOOPBACK_SOCKET_H_
