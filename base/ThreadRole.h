#pragma once
// Thread rules that check themselves. A class that may be used on the main thread only says so
// with `VZ_MAIN_THREAD()` at the top of its entry points; a development build stops the program
// there with the rule and the function when another thread comes in, so the test suite finds a
// broken rule instead of a rare race. Work that belongs to a sequence (a thread of its own that
// runs jobs one at a time, which records its thread and answers `onSequence()`) says so with
// `VZ_ON_SEQUENCE(sequence)` in the same way. Elsewhere a check costs a comparison of thread ids.
// Which kind of build this is, ThreadRole.cpp answers: a header that differed between the
// development and the release build would make every file that includes it compile in both,
// their shared compiler cache notwithstanding.
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace base {

// The thread that ran the program's static initialisation: the one main() runs on.
inline const std::thread::id kMainThread = std::this_thread::get_id();

inline bool onMainThread() { return std::this_thread::get_id() == kMainThread; }

// Whether this is a development build, whose broken rules stop the program.
bool threadChecksOn();

[[noreturn]] inline void threadRuleBroken(const char* rule, const char* function) {
  std::fprintf(stderr, "thread rule broken: %s, in %s\n", rule, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base

#define VZ_MAIN_THREAD()                               \
  (::base::onMainThread() || !::base::threadChecksOn() \
       ? (void)0                                       \
       : ::base::threadRuleBroken("main thread only", __PRETTY_FUNCTION__))
#define VZ_ON_SEQUENCE(sequence)                        \
  ((sequence).onSequence() || !::base::threadChecksOn() \
       ? (void)0                                        \
       : ::base::threadRuleBroken("on its sequence only", __PRETTY_FUNCTION__))
