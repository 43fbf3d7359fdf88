// Sending pieces of bytes that lie apart (a reply's head, the result where a method wrote it, its
// tail) as one stream, with as few system calls as the socket allows.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelora::plugin_services {

// Sends every byte of `parts`, in order, on the connected socket `fd`: a send cut short (by a signal,
// or by the socket's send time-out once some bytes went) goes on where it stopped. False when a send
// fails (errno tells why); how much went before that is unknown.
bool SendParts(int fd, std::span<const std::string_view> parts);

}  // namespace pelora::plugin_services
