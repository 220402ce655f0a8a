#pragma once
// A plain TCP client end on 127.0.0.1, for tests that hold connections open against a server.

#include <cstdint>

namespace quorvelle::test_support {

// A socket connected to 127.0.0.1:port (close-on-exec), or -1 with errno saying why (ECONNREFUSED
// when nothing listens there).
int connect_to(std::uint16_t port);

}  // namespace quorvelle::test_support
