// Telling the process that made an object from a child forked off it.
//
// fork() copies memory but not threads: in the child, a worker pool made by
// the parent has a queue and channels but nobody serving them, so whoever
// waits on them waits for ever. Objects that depend on threads remember the
// generation they were made in and refuse to be used in another.
#pragma once

#include <cstdint>

namespace brivane {

// A number that differs in every process forked off this one (from the
// first call on): each fork() adds one in the child. One atomic load, so it
// is cheap enough to check on every item of a busy path.
std::uint64_t fork_generation() noexcept;

}  // namespace brivane
