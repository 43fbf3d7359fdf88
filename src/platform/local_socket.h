// Local sockets between instances of the program run by the same user: a listener that receives one
// short message per connection, and a client that sends one. They stand in for the named pipes of
// the single-instance hand-over ("tolvane-pelora-%x" and "tolvane-pelora-%x-activate").
//
// On Linux a local socket is a Unix-domain stream socket. The socket file is created with mode 0600
// in $XDG_RUNTIME_DIR when that is set and is a writable folder, else in the data directory. Both
// ends check the other's user id (SO_PEERCRED): a listener drops a connection from another user
// without reading it, and a client does not count a listener of another user as delivered.
//
// Wire form: the client writes the message and shuts its sending side; the listener reads at most
// `max_bytes` (until end of input), answers one acknowledgement byte and closes. A message counts as
// delivered only when the acknowledgement arrived, so a listener that is stopped or hung (SIGSTOP)
// is not mistaken for one that received the message.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::platform {

// "tolvane-pelora-" + the XXH64 (seed 0) of the data directory's bytes in lower-case hexadecimal
// without leading zeros + `suffix` ("" for the exit socket, "-activate" for the activate socket).
// Pure.
std::string LocalSocketName(std::string_view data_dir, std::string_view suffix = "");

// The socket paths a client tries for `name`, in order: in $XDG_RUNTIME_DIR when it is set and a
// writable folder, then in the data directory. Paths too long for a socket address are left out.
std::vector<std::string> LocalSocketCandidatePaths(std::string_view data_dir, std::string_view name);

// The path a listener binds for `name`: the first of LocalSocketCandidatePaths; an error when none
// fits a socket address.
Result<std::string> LocalSocketListenPath(std::string_view data_dir, std::string_view name);

// The credential check both ends make: a peer is accepted only when the user id the kernel reports
// for it is `own_uid`. Unreadable credentials (nullopt) are refused, and root is no exception. Pure.
bool LocalPeerAccepted(std::optional<unsigned> peer_uid, unsigned own_uid);

// Sends `message` to the listener at `path` and waits at most `ack_timeout` for its acknowledgement.
// True when a listener of this user received the message; false when no one listens, the listener
// belongs to another user, its queue is full, or it does not answer in time. Never blocks longer than
// about `ack_timeout`. Safe for concurrent use.
bool SendLocalMessage(const std::string& path, std::string_view message,
                      std::chrono::milliseconds ack_timeout = std::chrono::milliseconds(1000));

// One bound listening socket. Move-only; the destructor closes the socket and removes its file
// (only when the file is still the one this listener created).
class LocalSocketListener {
 public:
  // Creates the socket file at `path` with mode 0600 and listens. A socket file left behind by a
  // process that no longer listens (connecting to it is refused) and owned by this user is replaced.
  // Errors: the path is taken by a live listener ("address already in use"), by something that is
  // not this user's socket, or the socket cannot be created or bound.
  static Result<LocalSocketListener> Listen(const std::string& path);

  LocalSocketListener(LocalSocketListener&&) noexcept;
  LocalSocketListener& operator=(LocalSocketListener&&) noexcept;
  LocalSocketListener(const LocalSocketListener&) = delete;
  LocalSocketListener& operator=(const LocalSocketListener&) = delete;
  ~LocalSocketListener();

  // Waits for the next connection of a peer with this user's id, reads its message (at most
  // `max_bytes`; a peer that sends nothing within `read_timeout` gives what arrived so far),
  // acknowledges it and answers the bytes read (possibly empty). Connections of other users are
  // dropped unread and the wait goes on. nullopt when `stop` was requested (the wait returns at
  // once); an error when accepting fails. Called from one thread at a time.
  Result<std::optional<std::string>> Receive(std::stop_token stop, size_t max_bytes = 16,
                                             std::chrono::milliseconds read_timeout = std::chrono::milliseconds(1000));

  const std::string& Path() const { return path_; }

 private:
  struct State;
  explicit LocalSocketListener(std::unique_ptr<State> state, std::string path);
  std::unique_ptr<State> state_;
  std::string path_;
};

}  // namespace pelora::platform
