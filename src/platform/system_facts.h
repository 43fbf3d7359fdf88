// Facts about the running program and the machine it runs on: where the executable lives, the
// user's home folder, the operating system's name and version, the processor architecture and the
// local time zone. On Linux they come from /proc, the environment, the passwd database, uname(2)
// and /etc.
//
// Every function reads afresh on each call and is safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

// The absolute path of the running executable; an error when it cannot be found.
Result<std::string> ExecutablePath();

// The current working folder; "" when it cannot be read.
std::string WorkingDirectory();

// The value of an environment variable; nullopt when it is not set (an empty value is returned
// as "").
std::optional<std::string> Getenv(const char* name);

// The user's home folder: $HOME when set and not empty, else the passwd entry of the user; "" when
// neither answers.
std::string HomeDirectory();

// The id of this process.
int CurrentProcessID();

struct OsFacts {
  std::string name;            // "Debian GNU/Linux 12 (bookworm)" (PRETTY_NAME of os-release), else "Linux"
  std::string kernel_release;  // "6.1.0-18-amd64" (uname -r); "" when unknown
  std::string arch;            // "amd64", "arm64", "386", "arm", ... (the names the market and plugins use), else uname -m
};

// The operating system's description; fields that cannot be read stay at the defaults above.
OsFacts ReadOsFacts();

// The name of the local time zone: $TZ (without a leading ":"), else the zone named by the
// /etc/localtime link ("Asia/Shanghai"), else /etc/timezone, else the abbreviation ("CST").
std::string LocalTimezoneName();

}  // namespace pelora::platform
