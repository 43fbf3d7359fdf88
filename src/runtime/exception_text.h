#pragma once

#include <exception>
#include <string>

namespace pelora {

// The text of a caught exception for a log line: its what(), or "unknown exception" when it is not
// a std::exception.
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace pelora
