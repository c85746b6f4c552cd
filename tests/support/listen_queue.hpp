// The queue of connections a loopback test server's listening socket keeps for it.
//
// cpp-httplib (as built by the distribution) listens with a queue of 5. A browser opens several
// connections at once, and on a loaded machine the server's accepting thread runs late: the
// kernel drops a connection the queue has no room for, and the client tries it again only a
// second (then three) later. Call this once the server is bound, before it accepts:
//
//   port = server.bind_to_any_port("127.0.0.1");
//   kw::test::widen_listen_queue(port);
#pragma once

namespace kw::test {

// Lets the listening socket of this process bound to `port` queue `backlog` connections (the
// kernel caps it at net.core.somaxconn). False when no such socket is open.
bool widen_listen_queue(int port, int backlog = 1024);

}  // namespace kw::test
