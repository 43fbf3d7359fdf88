/*
 * Builds the saturation error on first use and shares it afterwards.
 */
#include "runtime/race.h"

namespace pelora {

const Error& ExecutorSaturated() {
  static const Error e = Error::New("executor saturated");
  return e;
}

}  // namespace pelora
