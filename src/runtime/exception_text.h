// The text of a caught exception for a log line: its what(), or "unknown exception" when it is not
// a std::exception.
#pragma once

#include <exception>
#include <string>

namespace pelora {

std::string ExceptionText(const std::exception_ptr& e);

}  // namespace pelora
