#include "runtime/fork_generation.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace brivane {
namespace {

std::atomic<std::uint64_t> generation{0};

void on_fork_in_child() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() noexcept {
  static const bool counting = ::pthread_atfork(nullptr, nullptr, on_fork_in_child) == 0;
  // Should the handler not be registered (out of memory), the process id
  // tells processes apart at the price of a system call per check.
  if (!counting) return static_cast<std::uint64_t>(::getpid());
  return generation.load(std::memory_order_relaxed);
}

}  // namespace brivane
