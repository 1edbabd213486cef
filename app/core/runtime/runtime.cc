#include "app/core/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/log/log.h"

namespace quillery::runtime {

std::size_t general_pool_size() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores * 2, 8, 32);
}

std::size_t provider_pool_size() { return 16; }
std::size_t plugin_pool_size() { return 32; }
std::size_t image_pool_size() { return 16; }
std::size_t keyring_pool_size() { return 1; }
std::size_t plugin_provider_call_budget() { return provider_pool_size() / 2; }

asio::thread_pool& pool() {
  // Deliberately never deleted (see the header).
  static asio::thread_pool* const instance = new asio::thread_pool(general_pool_size());
  return *instance;
}

asio::thread_pool& provider_pool() {
  static asio::thread_pool* const instance = new asio::thread_pool(provider_pool_size());
  return *instance;
}

asio::thread_pool& plugin_pool() {
  static asio::thread_pool* const instance = new asio::thread_pool(plugin_pool_size());
  return *instance;
}

asio::thread_pool& image_pool() {
  static asio::thread_pool* const instance = new asio::thread_pool(image_pool_size());
  return *instance;
}

asio::thread_pool& keyring_pool() {
  static asio::thread_pool* const instance = new asio::thread_pool(keyring_pool_size());
  return *instance;
}

asio::thread_pool& pool_of(PoolKind kind) {
  switch (kind) {
    case PoolKind::Provider:
      return provider_pool();
    case PoolKind::Plugin:
      return plugin_pool();
    case PoolKind::Image:
      return image_pool();
    case PoolKind::Keyring:
      return keyring_pool();
    case PoolKind::General:
      break;
  }
  return pool();
}

void spawn(PoolKind kind, std::function<void()> task) {
  asio::post(pool_of(kind), [task = std::move(task)]() {
    try {
      task();
    } catch (const std::exception& e) {
      LOG_ERROR("runtime task failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("runtime task failed with a non-standard exception");
    }
  });
}

}  // namespace quillery::runtime
