/*
 * Rethrows the stored exception so the catch clauses can sort it; `e` must not be null.
 */
#include "runtime/exception_text.h"

namespace pelora {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace pelora
