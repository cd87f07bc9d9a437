// Cases and checks that wait for the mend of a known fault. They run only
// with KEL_RUN_PENDING=1, so that the fault does not fail every run until
// its mend lands, and are skipped with the fault's name otherwise.
#ifndef KEL_PENDING_H
#define KEL_PENDING_H

#include <cstdlib>

namespace keltest {

// Whether what waits for the mend of `reason` is left out of this run: a
// reason is given and KEL_RUN_PENDING is not set. A null reason waits for
// nothing.
inline bool skip_pending(const char *reason) { return reason && !std::getenv("KEL_RUN_PENDING"); }

}  // namespace keltest

// In a test body: skips the test while it waits for the mend of `reason`.
#define KEL_SKIP_PENDING(reason)                                       \
  do {                                                                 \
    const char *kel_pending_reason_ = (reason);                        \
    if (::keltest::skip_pending(kel_pending_reason_))                  \
      GTEST_SKIP() << "waits for the mend of " << kel_pending_reason_; \
  } while (0)

#endif
