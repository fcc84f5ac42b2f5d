// Thread helpers: names that `top -H`, gdb and perf show, and detached
// worker threads with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace ovra {

// Linux keeps 15 bytes of a thread name; a longer one is cut there.
void set_thread_name(std::string_view name) noexcept;

// Starts `body` on a detached thread whose stack is `stack_bytes` (rounded
// up to the system's minimum) instead of the default 8 MiB. The C library
// keeps a cache of 40 MiB of freed stacks: short-lived workers with small
// stacks reuse it rather than map and fault in a fresh stack each time.
// Throws std::system_error when the thread cannot be started.
void start_detached(std::function<void()> body, std::size_t stack_bytes);

}  // namespace ovra
