#ifndef QUOR_FUZZ_FUZZ_CHECK_H_
#define QUOR_FUZZ_FUZZ_CHECK_H_

// Invariant checks of the fuzz harnesses. They stay on in every build type (NDEBUG included), so
// that the corpus replay under CTest checks the same as the fuzzer.

#include <cstdio>
#include <cstdlib>

namespace quor_fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace quor_fuzz

#define QUOR_FUZZ_CHECK(cond)                                          \
  do {                                                                 \
    if (!(cond)) ::quor_fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

#endif  // QUOR_FUZZ_FUZZ_CHECK_H_
