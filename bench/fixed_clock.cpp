// Preloaded into a benchmarked process (LD_PRELOAD) to stop its wall clock at the instant in
// QUOR_FIXED_CLOCK (seconds since 1970): time(), gettimeofday() and the real-time clocks of
// clock_gettime() all read that instant, so a download against a simulated plant whose clock
// stands still gives the same rows on every run. Monotonic clocks (timeouts, polls) keep running.

#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

std::time_t fixed_seconds() {
  static const std::time_t seconds = [] {
    const char* text = std::getenv("QUOR_FIXED_CLOCK");
    return text != nullptr ? static_cast<std::time_t>(std::strtoll(text, nullptr, 10))
                           : std::time_t{0};
  }();
  return seconds;
}

ClockGettime real_clock_gettime() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

}  // namespace

extern "C" {

std::time_t time(std::time_t* out) noexcept {
  const std::time_t t = fixed_seconds();
  if (out != nullptr) *out = t;
  return t;
}

// tv is declared non-null by the C library.
int gettimeofday(struct timeval* tv, void*) noexcept {
  tv->tv_sec = fixed_seconds();
  tv->tv_usec = 0;
  return 0;
}

int clock_gettime(clockid_t id, timespec* ts) noexcept {
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
    ts->tv_sec = fixed_seconds();
    ts->tv_nsec = 0;
    return 0;
  }
  return real_clock_gettime()(id, ts);
}

}  // extern "C"
