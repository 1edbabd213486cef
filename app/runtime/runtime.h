// The shared asynchronous runtime: the thread pools on which asynchronous
// commands, scheme requests and the plugin loader run.
//
// Two pools, so that provider calls never starve the rest: a provider search
// may sit for ten seconds and more inside a rate limiter, and with every
// thread of one pool held that way no apply, undo or scheme request could
// start. Provider commands go to `provider_pool()`, everything else to
// `pool()`. Blocking file and HTTP work runs inline inside the tasks.
#pragma once

#include <cstddef>
#include <functional>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace quillery::runtime {

enum class PoolKind { General, Provider };

// Thread counts: the general pool has at least 8 threads (more on machines
// with many cores, at most 32); the provider pool has 16, enough for several
// searches to wait on rate limiters at once while others still run.
std::size_t general_pool_size();
std::size_t provider_pool_size();

// The pools, created on first use. They are never destroyed: a task still
// blocked in a network call when the process exits must not hold up the exit
// by being joined.
asio::thread_pool& pool();
asio::thread_pool& provider_pool();
asio::thread_pool& pool_of(PoolKind kind);

// Runs `task` on the chosen pool. An exception escaping the task is logged and
// swallowed, so a failing task never takes the process down.
void spawn(PoolKind kind, std::function<void()> task);
inline void spawn(std::function<void()> task) { spawn(PoolKind::General, std::move(task)); }

}  // namespace quillery::runtime
