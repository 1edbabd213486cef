// The shared asynchronous runtime: the thread pools on which asynchronous
// commands, scheme requests and the plugin loader run.
//
// Work whose pace an outsider sets never runs on the general pool, so that it
// cannot starve apply, undo, scans or the page: a provider search may sit for
// ten seconds and more inside a rate limiter, a plugin may ask the host for
// fetches from a host that never answers, an image host may stall. Provider
// commands go to `provider_pool()`, the requests of plugins to the host to
// `plugin_pool()`, providerimg fetches to `image_pool()`, the calls into the
// desktop's secret store to `keyring_pool()`, everything else to `pool()`. Blocking file and HTTP work runs inline inside the tasks.
#pragma once

#include <cstddef>
#include <functional>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE 1
#endif
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace quillery::runtime {

enum class PoolKind { General, Provider, Plugin, Image, Keyring };

// Thread counts: the general pool has at least 8 threads (more on machines
// with many cores, at most 32); the provider pool has 16, enough for several
// searches to wait on rate limiters at once while others still run; the
// plugin pool has 32 (each plugin has its own limit of requests in flight
// well below that); the image pool has 16, about what a page asks at once;
// the keyring pool has 1, so its tasks run one at a time in the order they
// were posted.
std::size_t general_pool_size();
std::size_t provider_pool_size();
std::size_t plugin_pool_size();
std::size_t image_pool_size();
std::size_t keyring_pool_size();

// The calls to plugin providers (search, enrich, layout intents, NFOs) that
// may wait at once, across all plugins: half the provider pool, so that
// plugins, each within its own limits, can never hold every provider thread
// and the built-in providers always keep threads of their own.
std::size_t plugin_provider_call_budget();

// The pools, created on first use. They are never destroyed: a task still
// blocked in a network call when the process exits must not hold up the exit
// by being joined.
asio::thread_pool& pool();
asio::thread_pool& provider_pool();
asio::thread_pool& plugin_pool();
asio::thread_pool& image_pool();
asio::thread_pool& keyring_pool();
asio::thread_pool& pool_of(PoolKind kind);

// Runs `task` on the chosen pool. An exception escaping the task is logged and
// swallowed, so a failing task never takes the process down.
void spawn(PoolKind kind, std::function<void()> task);
inline void spawn(std::function<void()> task) { spawn(PoolKind::General, std::move(task)); }

}  // namespace quillery::runtime
