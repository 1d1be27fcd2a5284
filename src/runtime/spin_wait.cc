/*
 * Linux backing for the waiting primitives: futex calls behind WaitWord, and an oversubscription
 * probe that compares the kernel's running-task count from /proc/loadavg with the online cores.
 * The probe's answer is cached per thread for a millisecond, and tests may swap the probe through
 * an atomic function pointer.
 */
#include "runtime/spin_wait.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace brivane {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "futex word must be a plain u32");

// Every operation carries FUTEX_PRIVATE_FLAG, so a word wakes only threads of this process, as
// WaitWord promises.
long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout,
                 nullptr, 0);
}

// The number of running tasks, from /proc/loadavg ("0.5 0.4 0.3 3/512 42":
// the 3); 0 when it cannot be read.
long running_tasks() noexcept {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  // One byte is kept back so the text can be terminated for strchr and strtol.
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  const char* start = slash;
  while (start > text && start[-1] >= '0' && start[-1] <= '9') --start;
  return start == slash ? 0 : std::strtol(start, nullptr, 10);
}

bool probe_running_tasks() noexcept {
  // Computed once per process and at least 1, so a failing sysconf (-1) does not turn every count
  // into oversubscription.
  static const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  // Starts at the clock's epoch, so the first call on each thread always reads the file.
  thread_local std::chrono::steady_clock::time_point checked{};
  thread_local bool oversubscribed = false;
  const auto now = std::chrono::steady_clock::now();
  if (now - checked >= std::chrono::milliseconds(1)) {
    checked = now;
    oversubscribed = running_tasks() > cores;
  }
  return oversubscribed;
}

std::atomic<bool (*)() noexcept> oversubscription_probe{&probe_running_tasks};

}  // namespace

void yield_thread() noexcept { sched_yield(); }

bool cores_oversubscribed() noexcept { return oversubscription_probe.load(std::memory_order_relaxed)(); }

void set_oversubscription_probe_for_testing(bool (*probe)() noexcept) noexcept {
  oversubscription_probe.store(probe != nullptr ? probe : &probe_running_tasks, std::memory_order_relaxed);
}

bool WaitWord::wait(std::uint32_t seen, std::optional<std::chrono::nanoseconds> timeout) noexcept {
  timespec ts{};
  const timespec* relative = nullptr;
  if (timeout) {
    // A negative timeout is clamped to zero and only polls; 1,500,000,000 ns splits into tv_sec 1
    // and tv_nsec 500,000,000.
    const auto ns = timeout->count() < 0 ? 0 : timeout->count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    relative = &ts;
  }
  // EAGAIN (the word already moved on) and EINTR count as a wake-up: the
  // caller looks again either way.
  if (futex(&word_, FUTEX_WAIT, seen, relative) == 0) return true;
  // Only ETIMEDOUT reports a timeout; any other failure is treated as a wake-up.
  return errno != ETIMEDOUT;
}

void WaitWord::wake_one() noexcept { futex(&word_, FUTEX_WAKE, 1, nullptr); }

// INT_MAX as the count wakes every sleeper on the word.
void WaitWord::wake_all() noexcept { futex(&word_, FUTEX_WAKE, INT_MAX, nullptr); }

}  // namespace brivane
