#include "app/net/secrets/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "app/core/app_info/app_info.h"

namespace quillery::secrets {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = app_info::kIdentifier.data();  // a NUL-terminated literal
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// The error of a failed call: the operation and the service's own message,
// which never holds the secret.
Error store_error(std::string_view action, std::string_view name, GError* error) {
  std::string text = fmt::format("secret store unavailable: {} {}: {}", action, name,
                                 error != nullptr && error->message != nullptr ? error->message
                                                                               : "unknown error");
  if (error != nullptr) g_error_free(error);
  return Error(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "account", account.c_str(),
                                             nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_password_free(value);
    return make_error(store_error("read", name, error));
  }
  if (value == nullptr) return std::optional<std::string>();
  std::optional<std::string> out{std::string(value)};
  secret_password_free(value);  // wipes the service's copy
  return out;
}

Status SecretServiceStore::set(std::string_view name, std::string_view value) {
  // The Secret Service takes C strings: a NUL would silently store a shorter secret.
  if (value.find('\0') != std::string_view::npos) {
    return make_error(fmt::format("secret store: {} contains a NUL character", name));
  }
  const std::string account(name);
  const std::string secret(value);
  const std::string label = fmt::format("{} {}", app_info::kProductName, name);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &error, "account",
                                           account.c_str(), nullptr);
  if (error != nullptr || !ok) return make_error(store_error("write", name, error));
  return {};
}

Status SecretServiceStore::clear(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  // False without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
  if (error != nullptr) return make_error(store_error("clear", name, error));
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_error(*unavailable_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_error(*unavailable_);
  entries_.insert_or_assign(std::string(name), std::string(value));
  return {};
}

Status MemorySecretStore::clear(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_error(*unavailable_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemorySecretStore::make_unavailable(std::string reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

}  // namespace quillery::secrets
