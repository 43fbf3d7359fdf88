/*
 * Finds the user behind a loopback connection by writing the socket's two endpoints in the
 * kernel's hex notation and looking for that pair as text in its TCP table; a failure at any step
 * gives nullopt.
 */
#include "plugin_services/rpc/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace pelora::plugin_services {

namespace {

// "0100007F:1F90": the address word as the kernel prints it (the stored bytes read as a host
// integer) and the port, both in upper-case hex.
std::string TableForm(Endpoint4 e) { return fmt::format("{:08X}:{:04X}", e.addr_be, e.port); }

std::optional<Endpoint4> EndpointOf(const sockaddr_in& sa) {
  if (sa.sin_family != AF_INET) return std::nullopt;
  // The address stays in network order because TableForm prints the stored word, but the port must
  // be in host order for 8080 to print as 1F90.
  return Endpoint4{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

}  // namespace

std::optional<unsigned> PeerUserFromTCPTable(std::string_view table, Endpoint4 peer, Endpoint4 server) {
  const std::string local = TableForm(peer);
  const std::string remote = TableForm(server);
  size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    // A last line without a newline is still read; pos then passes the size and ends the loop.
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view fields[8];
    size_t n = 0, i = 0;
    while (n < 8 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields[n++] = line.substr(i, j - i);
      i = j;
    }
    // Both ends of a loopback connection have a row, with the addresses mirrored: asking for the
    // peer as local picks its row, not the server's.
    if (n < 8 || fields[1] != local || fields[2] != remote) continue;
    unsigned uid = 0;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    // The uid must be a number to its last character; otherwise the search ends here without an
    // answer.
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> LoopbackPeerUser(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  // getsockname has overwritten len with the size it stored.
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  auto s = EndpointOf(self);
  auto p = EndpointOf(peer);
  if (!s || !p) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return PeerUserFromTCPTable(text.str(), *p, *s);
}

}  // namespace pelora::plugin_services
