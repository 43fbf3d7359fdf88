// Who is on the other end of a loopback TCP connection: the user id that owns the peer's socket, as
// the kernel lists it in its table of IPv4 TCP sockets (/proc/net/tcp). The plugin RPC server uses it
// to drop connections of other users before reading from them.
//
// Pure except LoopbackPeerUser, which reads the table; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelora::plugin_services {

// One IPv4 endpoint: the address as the kernel stores it (network byte order) and the port in host
// byte order.
struct Endpoint4 {
  uint32_t addr_be = 0;
  uint16_t port = 0;
};

// The uid of the row of `table` (the text of /proc/net/tcp) whose local end is `peer` and whose remote
// end is `server`; nullopt when no row matches or the table cannot be read.
std::optional<unsigned> PeerUserFromTCPTable(std::string_view table, Endpoint4 peer, Endpoint4 server);

// The uid owning the peer socket of the connected loopback socket `fd`; nullopt when it cannot be told.
std::optional<unsigned> LoopbackPeerUser(int fd);

}  // namespace pelora::plugin_services
