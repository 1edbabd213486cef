// The one writer of settings.json: every change is a whole read-change-write
// under one lock, so changes made at the same time from the main thread and
// from worker threads are applied one after another and none is lost.
// Readers call load_settings themselves and take no lock.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/core/settings/settings.h"
#include "base/error/error.h"

namespace quillery::settings {

// What a command replies when it needs the store and the set-up found no
// data directory.
inline constexpr std::string_view kSettingsUnavailable =
    "settings unavailable: app data dir was not resolved at startup";

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tl::expected<T, Error>> : std::true_type {};

template <typename R>
struct ModifyResult {
  using type = Result<R>;
};
template <>
struct ModifyResult<void> {
  using type = Status;
};
template <typename T>
struct ModifyResult<tl::expected<T, Error>> {
  using type = tl::expected<T, Error>;
};

// The error for a change that ended with an exception.
Error change_failed(std::exception_ptr exception);

}  // namespace detail

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path app_data_dir)
      : app_data_dir_(std::move(app_data_dir)) {}
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The folder that holds settings.json; fixed at creation.
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

  // Takes the write lock, loads the record, runs `change` on it, saves the
  // whole record and returns the change's value. `change` receives
  // `Settings&` and returns nothing, a value, or a Result. The file is
  // rewritten also when nothing changed. The lock is released on every path;
  // when loading fails the change does not run, and when the change throws or
  // returns an error, or the save fails, nothing is written and only the
  // error is returned ("settings change failed" for a thrown exception).
  template <typename F>
  auto modify(F&& change) ->
      typename detail::ModifyResult<std::invoke_result_t<F&, Settings&>>::type;

 private:
  std::filesystem::path app_data_dir_;
  std::mutex write_lock_;
};

template <typename F>
auto SettingsStore::modify(F&& change) ->
    typename detail::ModifyResult<std::invoke_result_t<F&, Settings&>>::type {
  using R = std::invoke_result_t<F&, Settings&>;
  std::lock_guard<std::mutex> lock(write_lock_);
  auto loaded = load_settings(app_data_dir_);
  if (!loaded) return tl::unexpected(std::move(loaded).error());
  Settings& settings = *loaded;

  if constexpr (std::is_void_v<R>) {
    try {
      change(settings);
    } catch (...) {
      return tl::unexpected(detail::change_failed(std::current_exception()));
    }
    return save_settings(app_data_dir_, settings);
  } else {
    std::optional<R> value;
    try {
      value.emplace(change(settings));
    } catch (...) {
      return tl::unexpected(detail::change_failed(std::current_exception()));
    }
    if constexpr (detail::IsResult<R>::value) {
      if (!*value) return tl::unexpected(std::move(*value).error());
    }
    Status saved = save_settings(app_data_dir_, settings);
    if (!saved) return tl::unexpected(std::move(saved).error());
    return std::move(*value);
  }
}

}  // namespace quillery::settings
