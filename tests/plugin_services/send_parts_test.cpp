// SendParts over a real socket pair whose sends are cut short: the reader takes a little at a time and
// interrupts the writer with a signal before each read, so that blocked sends return what they sent.
#include "plugin_services/rpc/send_parts.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelora::plugin_services {
namespace {

std::string Filled(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 31 + i / 251) % 61);
  return out;
}

TEST(SendParts, CutSendsGoOnWhereTheyStopped) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no restart: a blocked send returns what it had sent
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  const std::string big = Filled(700'000, 'A'), mid = Filled(5'000, 'a'), small = Filled(3, '0');
  const std::vector<std::vector<std::string>> cases = {
      {big},
      {"{\"id\":7,\"result\":", big, ",\"error\":null}\n"},
      {"", mid, "", "", big, small, ""},
      {small, small, mid, small, big, small, mid, small, small, mid, big, small},  // more than one group
      {"", ""},
      {},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const int tiny = 4096;
    (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    (void)::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    std::vector<std::string_view> parts(cases[k].begin(), cases[k].end());
    std::string want;
    for (const auto& p : cases[k]) want += p;
    bool ok = false;
    std::thread writer([&] {
      ok = SendParts(sv[0], parts);
      ::shutdown(sv[0], SHUT_WR);
    });
    std::string got;
    char buf[1500];
    for (;;) {
      (void)::pthread_kill(writer.native_handle(), SIGUSR1);
      const ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(ok) << "case " << k;
    EXPECT_EQ(got.size(), want.size()) << "case " << k;
    EXPECT_TRUE(got == want) << "case " << k;
    ::close(sv[0]);
    ::close(sv[1]);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(SendParts, AFailedSendIsFalse) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  const std::string_view parts[] = {"head", "body"};
  EXPECT_FALSE(SendParts(sv[0], parts));
  ::close(sv[0]);
}

}  // namespace
}  // namespace pelora::plugin_services
