/*
 * Turns the exception that ended a change into an Error whose root is its text and whose outer
 * message is "settings change failed".
 */
#include "app/core/settings/settings_store.h"

#include <exception>
#include <string>

namespace quillery::settings::detail {

Error change_failed(std::exception_ptr exception) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(std::move(what)).add_context("settings change failed");
}

}  // namespace quillery::settings::detail
