// Telling processes apart: a process id with the process's start time, so
// that a later process given the same id is not taken for the one that
// wrote a name or a file. Start times are the kernel's (clock ticks since
// boot, field 22 of /proc/{pid}/stat), 0 where unknown.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quillery::process {

// The start time of the calling process; 0 when it cannot be read.
std::uint64_t own_start();

// Whether process `pid` still runs, at any start time: not gone, not a
// zombie. A process the caller may not signal, or that /proc does not show,
// counts as running.
bool alive(pid_t pid);

// Whether process `pid` still runs and is the one that started at `start`
// (0: at any start time). The calling process is that one only when `start`
// is its own; another whose start time cannot be read counts as that one.
bool alive(pid_t pid, std::uint64_t start);

}  // namespace quillery::process
