#include "platform/local_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalSocketName, IsTheHashOfTheDataDirectoryInLowerHex) {
  // XXH64("abc", seed 0) = 44bc2cf5ad770999
  EXPECT_EQ(LocalSocketName("abc"), "tolvane-pelora-44bc2cf5ad770999");
  EXPECT_EQ(LocalSocketName("abc", "-activate"), "tolvane-pelora-44bc2cf5ad770999-activate");
  // XXH64("", seed 0) = ef46db3751d8e999
  EXPECT_EQ(LocalSocketName(""), "tolvane-pelora-ef46db3751d8e999");
  // The UTF-8 bytes of the path, as given: another spelling is another instance family.
  EXPECT_NE(LocalSocketName("/home/u/数据"), LocalSocketName("/home/u/数据/"));
}

TEST(LocalSocketPaths, RuntimeDirFirstThenDataDirectory) {
  TempDir rt, data;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", rt.str());
    auto paths = LocalSocketCandidatePaths(data.str(), "n");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], rt.str() + "/n");
    EXPECT_EQ(paths[1], data.str() + "/n");
    EXPECT_EQ(*LocalSocketListenPath(data.str(), "n"), rt.str() + "/n");
  }
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(rt.str() + "/missing")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    auto paths = LocalSocketCandidatePaths(data.str(), "n");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], data.str() + "/n");
  }
  {
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    const std::string long_dir = "/" + std::string(200, 'x');
    EXPECT_TRUE(LocalSocketCandidatePaths(long_dir, "n").empty());
    EXPECT_FALSE(LocalSocketListenPath(long_dir, "n").has_value());
  }
}

class LocalSocketTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "sock") const { return dir_.str() + "/" + name; }
  TempDir dir_;
};

TEST_F(LocalSocketTest, OneMessagePerConnectionIsReceivedAndAcknowledged) {
  auto listener = LocalSocketListener::Listen(Path());
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  struct stat st{};
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::stop_source stop;
  for (std::string msg : {"activate", "exit\n", "a-message-longer-than-sixteen-bytes"}) {
    SCOPED_TRACE(msg);
    auto sent = std::async(std::launch::async, [&] { return SendLocalMessage(Path(), msg); });
    auto got = listener->Receive(stop.get_token());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, msg.substr(0, 16));
    EXPECT_TRUE(sent.get());
  }
}

TEST_F(LocalSocketTest, NobodyListeningIsNotDelivered) {
  EXPECT_FALSE(SendLocalMessage(Path(), "exit", 200ms));
  WriteFile(Path("file"), "x");
  EXPECT_FALSE(SendLocalMessage(Path("file"), "exit", 200ms));
}

TEST_F(LocalSocketTest, ListenerThatDoesNotReadIsNotDeliveredWithinTheTimeout) {
  auto listener = LocalSocketListener::Listen(Path());
  ASSERT_TRUE(listener.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendLocalMessage(Path(), "activate", 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
}

TEST_F(LocalSocketTest, StopEndsAWaitingReceive) {
  auto listener = LocalSocketListener::Listen(Path());
  ASSERT_TRUE(listener.has_value());
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return listener->Receive(stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(LocalSocketTest, ClosingRemovesTheSocketFile) {
  {
    auto listener = LocalSocketListener::Listen(Path());
    ASSERT_TRUE(listener.has_value());
    auto moved = std::move(*listener);
    EXPECT_TRUE(fs::exists(Path()));
  }
  EXPECT_FALSE(fs::exists(Path()));
}

TEST_F(LocalSocketTest, StaleSocketFileIsReplacedAndLiveOneIsNot) {
  // A socket file whose listener is gone (its process was killed before it could clean up).
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(Path()));
  auto first = LocalSocketListener::Listen(Path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  auto second = LocalSocketListener::Listen(Path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos) << second.error().Text();

  // The failed attempt left the live listener's file in place. (Its probe shows up as an empty
  // connection first.)
  std::stop_source stop;
  auto sent = std::async(std::launch::async, [&] { return SendLocalMessage(Path(), "activate"); });
  std::string msg;
  for (int i = 0; i < 3 && msg.empty(); ++i) {
    auto got = first->Receive(stop.get_token());
    ASSERT_TRUE(got && got->has_value());
    msg = **got;
  }
  EXPECT_EQ(msg, "activate");
  EXPECT_TRUE(sent.get());
}

TEST_F(LocalSocketTest, SomethingElseAtThePathIsLeftAlone) {
  WriteFile(Path(), "not a socket");
  auto r = LocalSocketListener::Listen(Path());
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(testing::ReadFile(Path()), "not a socket");
}

TEST(LocalPeerAccepted, OnlyThePeerOfThisUserIsAccepted) {
  const struct {
    std::optional<unsigned> peer;
    unsigned own;
    bool accepted;
  } cases[] = {
      {1000u, 1000u, true},        {0u, 0u, true},
      {1001u, 1000u, false},       {0u, 1000u, false},  // root is another user too
      {65534u, 1000u, false},      {1000u, 0u, false},
      {std::nullopt, 1000u, false}, {std::nullopt, 0u, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPeerAccepted(c.peer, c.own), c.accepted)
        << (c.peer ? std::to_string(*c.peer) : "unreadable") << " vs " << c.own;
  }
}

constexpr uid_t kNobody = 65534;
constexpr int kCouldNotSwitch = 3;

// Makes the calling (child) process another user as far as the kernel's peer credentials go: as root
// it drops to nobody; otherwise it enters a new user namespace with our uid mapped to nobody inside.
// False when neither worked.
bool BecomeAnotherUser(uid_t own_uid) {
  if (own_uid == 0) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
  }
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const std::string map = std::to_string(kNobody) + " " + std::to_string(own_uid) + " 1\n";
  const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
  ::close(fd);
  return written;
}

// Why a process of another user is out of reach here; empty when one can be made.
std::string NoOtherUserReason(int exit_status) {
  if (exit_status == kCouldNotSwitch) {
    return ::geteuid() == 0 ? "root could not drop to nobody"
                            : "no new user namespace may be made here (unshare CLONE_NEWUSER refused)";
  }
  return "";
}

// A peer of another user is dropped unread, and a client does not count another user's listener as
// delivered.
TEST_F(LocalSocketTest, PeersOfAnotherUserAreRefused) {
  const uid_t own = ::geteuid();
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0777), 0);

  // Another user's message to our listener (the socket file opened up so that only the credential
  // check stands in the way).
  auto listener = LocalSocketListener::Listen(Path());
  ASSERT_TRUE(listener.has_value());
  ASSERT_EQ(::chmod(Path().c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (!BecomeAnotherUser(own)) ::_exit(kCouldNotSwitch);
    ::_exit(SendLocalMessage(Path(), "exit", 500ms) ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return listener->Receive(stop.get_token()); });
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (const std::string why = NoOtherUserReason(WEXITSTATUS(st)); !why.empty()) {
    stop.request_stop();
    got.wait();
    GTEST_SKIP() << why;
  }
  if (own != 0 && got.wait_for(200ms) == std::future_status::ready) {
    // A user namespace changes only how ids are shown inside it: the kernel still reports its
    // processes under the uid that made it, so they are this user. Making another user takes root
    // (or a subordinate uid range through newuidmap).
    auto r = got.get();
    if (r && r->has_value() && **r == "exit") {
      GTEST_SKIP() << "as an ordinary user no process of another user can be made here: a user namespace's "
                      "processes keep this user's id outside it";
    }
  }
  EXPECT_EQ(WEXITSTATUS(st), 0) << "another user's message counted as delivered";
  EXPECT_EQ(got.wait_for(200ms), std::future_status::timeout) << "another user's message was received";
  // Our own message still arrives.
  EXPECT_TRUE(SendLocalMessage(Path(), "activate"));
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto r = got.get();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, "activate");

  // Another user's listener at the path we send to.
  const std::string foreign = Path("foreign");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    if (!BecomeAnotherUser(own)) ::_exit(kCouldNotSwitch);
    auto l = LocalSocketListener::Listen(foreign);
    if (!l) ::_exit(4);
    ::chmod(foreign.c_str(), 0666);
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    std::stop_source s;
    for (int i = 0; i < 5; ++i) (void)l->Receive(s.get_token());
    ::_exit(0);
  }
  ASSERT_GT(owner, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(SendLocalMessage(foreign, "activate", 500ms));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, &st, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace pelora::platform
