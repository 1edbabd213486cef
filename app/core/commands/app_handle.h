// What the core needs of the desktop shell: shared state by type, the
// per-user data directory, events to the page, relaunch and posting work to
// the main thread. The WebKitGTK shell implements it; tests use a headless
// implementation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data directory, or the reason it cannot be
  // resolved (the text is shown in "app data dir unavailable: {}").
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Sends an event with a JSON payload to the page. Callable from any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;

  // Relaunches the application: file-changing commands still running are
  // waited for (bounded), a new instance starts and this process ends with
  // status 0. Does not return.
  [[noreturn]] virtual void relaunch() = 0;

  // Runs `task` on the main thread (soon, never inline). Callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Shared application state: at most one value per type, placed during
  // set-up and never replaced or removed afterwards.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The shared value of type T, or nullptr when none was placed.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace quillery::commands
