// A stand-in main program for the self-update tests: on start it appends "<pid> <themes/version.txt>"
// (the file next to its own executable) to "record.txt" in the same folder, then sleeps until a
// signal ends it.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

int main() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  std::string dir = exe.substr(0, exe.rfind('/'));
  std::ifstream in(dir + "/themes/version.txt");
  std::stringstream version;
  version << in.rdbuf();
  std::ofstream(dir + "/record.txt", std::ios::app) << ::getpid() << " " << version.str() << "\n";
  for (;;) ::pause();
}
