// Lowers the scheduling priority of the calling thread (and of the threads it starts afterwards)
// for background work that must not slow what a user waits for: on a busy machine the work yields
// the processors first, on an idle one it runs as fast as before. There is no way back for the
// thread, so only threads that do such work alone and then end call it. Best effort: a failure
// leaves the priority as it was.
#pragma once

namespace pelora {

void LowerThisThreadPriority();

}  // namespace pelora
