// The test controls of our Linux platform layer (fault injection, the
// power-loss mode, a fake free-space figure, the count of open handles),
// and the child processes of crash tests, as the portable tests see them.
//
// On Linux they are the real thing. The Windows test programs call the
// platform through the counting layer of winseam.h, which gives the same
// faults, faked free space, counts and power-loss mode, and child processes
// as threads; what a program without it lacks, or what the platform refuses
// (reading a file the driver holds), a test starts with the matching
// KEL_NEEDS_... line for, and is skipped there, so that the rest of its file
// still runs against the platform's own services. The stand-ins below only
// keep such files compiling; reaching one is a fault of the test.
#ifndef KEL_PLATFORM_CONTROLS_H
#define KEL_PLATFORM_CONTROLS_H

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32

#include "winlayer_test.h"

// A test that arms faults, fakes the free space or counts open handles.
#define KEL_NEEDS_LAYER_CONTROLS() static_cast<void>(0)
// A test that ends a child process (kel_close_util.h: run_in_child).
#define KEL_NEEDS_CHILD_PROCESSES() static_cast<void>(0)
// A test that reads or changes a file while the driver holds it: our layer
// lets the same process do that through other means, the platform's share
// modes refuse it.
#define KEL_NEEDS_HELD_FILE_ACCESS() static_cast<void>(0)
// A test whose outcome Wine, which stands in for the platform in our runs,
// changes by a known deviation from the platform's documented behaviour.
#define KEL_WINE_DEVIATES(why) static_cast<void>(0)

#else

#include "kelplatform.h"

#define KEL_SKIP_UNDER_PLATFORM(what) GTEST_SKIP() << "not under the platform itself: " what
#ifdef KEL_PLATFORM_TEST_SEAM
// The Windows test programs call the platform through the counting layer of
// winseam.h: faults, faked free space, the counts and the power-loss mode
// are real there.
#define KEL_HAVE_LAYER_CONTROLS 1
#define KEL_NEEDS_LAYER_CONTROLS() static_cast<void>(0)
// A child is a thread that ends as a killed process (kel_close_util.h).
#define KEL_NEEDS_CHILD_PROCESSES() static_cast<void>(0)
#else
#define KEL_NEEDS_LAYER_CONTROLS() KEL_SKIP_UNDER_PLATFORM("needs our platform layer's test controls")
#define KEL_NEEDS_CHILD_PROCESSES() KEL_SKIP_UNDER_PLATFORM("needs child processes")
#endif
#define KEL_NEEDS_HELD_FILE_ACCESS() \
  KEL_SKIP_UNDER_PLATFORM("reads a file the driver holds, which the platform's share modes refuse")
#define KEL_WINE_DEVIATES(why) GTEST_SKIP() << "Wine deviates from the platform's documented behaviour: " why

namespace kelplat_controls_detail {
inline void reached(const char *what) {
  ADD_FAILURE() << what
                << " reached under the platform: the test lacks the KEL_NEEDS_... line of what it needs";
}
}  // namespace kelplat_controls_detail

#ifndef KEL_HAVE_LAYER_CONTROLS
inline void kelplat_fault_arm(const char *, unsigned, DWORD, unsigned) {
  kelplat_controls_detail::reached("kelplat_fault_arm");
}
inline void kelplat_fault_arm_exit(const char *, unsigned, int) {
  kelplat_controls_detail::reached("kelplat_fault_arm_exit");
}
inline void kelplat_fault_arm_torn(unsigned, DWORD, int) {
  kelplat_controls_detail::reached("kelplat_fault_arm_torn");
}
inline void kelplat_fault_clear() {}
inline unsigned kelplat_fault_calls(const char *) {
  kelplat_controls_detail::reached("kelplat_fault_calls");
  return 0;
}
inline unsigned kelplat_fault_injected() {
  kelplat_controls_detail::reached("kelplat_fault_injected");
  return 0;
}
inline void kelplat_fake_free_space(ULONGLONG) {
  kelplat_controls_detail::reached("kelplat_fake_free_space");
}
inline void kelplat_fake_free_space_clear() {}
inline void kelplat_powerloss_begin() { kelplat_controls_detail::reached("kelplat_powerloss_begin"); }
inline void kelplat_powerloss_arm(unsigned, unsigned, int, int) {
  kelplat_controls_detail::reached("kelplat_powerloss_arm");
}
inline void kelplat_powerloss_cut(unsigned, int) {
  kelplat_controls_detail::reached("kelplat_powerloss_cut");
}
inline void kelplat_powerloss_end() {}
inline unsigned kelplat_platform_calls() {
  kelplat_controls_detail::reached("kelplat_platform_calls");
  return 0;
}
inline unsigned kelplat_open_handles() {
  kelplat_controls_detail::reached("kelplat_open_handles");
  return 0;
}

#endif
#endif

// Some checks count the calls of a service that our layer saw. The
// platform keeps no such counts: there the same tests check their files
// alone. Takes a message with <<.
#if !defined(_WIN32) || defined(KEL_HAVE_LAYER_CONTROLS)
#define EXPECT_LAYER_CALLS(service, n) EXPECT_EQ(kelplat_fault_calls(service), n) << (service) << " "
#else
#define EXPECT_LAYER_CALLS(service, n) \
  if (true) {                          \
  } else EXPECT_EQ(0u, n)
#endif

// Our layer's count of open handles, to show that an operation leaks none.
// The platform keeps no such count: there the check is left out and the
// rest of the test still runs.
class HandleWatch {
 public:
  HandleWatch() : before_(count()) {}
  void expect_unchanged(const std::string &what = "") const {
#if !defined(_WIN32) || defined(KEL_HAVE_LAYER_CONTROLS)
    EXPECT_EQ(count(), before_) << what;
#else
    static_cast<void>(what);
#endif
  }

 private:
  static unsigned count() {
#if !defined(_WIN32) || defined(KEL_HAVE_LAYER_CONTROLS)
    return kelplat_open_handles();
#else
    return 0;
#endif
  }
  unsigned before_;
};

#endif
