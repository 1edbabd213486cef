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

// The Secret Service's own object tree: collections, aliases, items.
constexpr std::string_view kSecretsTree = "/org/freedesktop/secrets/";

// Whether a D-Bus "no such object" reply names an object of the Secret
// Service's tree. GDBus answers a call on a path nobody exported with
// "Object does not exist at path “…”" (error UnknownMethod in older GLib,
// UnknownObject in newer), and libsecret strips the remote error's name from
// the message, so the domain and code tell it, and the path in the message
// tells whose object it was. A missing method or interface on an object that
// does exist is another failure.
bool names_missing_secrets_object(const GError* error) {
  if (error->domain != G_DBUS_ERROR || error->message == nullptr) return false;
  const std::string_view message(error->message);
  const bool unknown_object =
      error->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
      (error->code == G_DBUS_ERROR_UNKNOWN_METHOD &&
       message.find("Object does not exist at path") != std::string_view::npos);
  if (!unknown_object) return false;
  // The path stands in quotes, typographic or plain, right after "path ".
  for (std::string_view open : {"path \u201c", "path \"", "path "}) {
    const std::size_t at = message.find(open);
    if (at != std::string_view::npos) {
      return message.substr(at + open.size()).starts_with(kSecretsTree);
    }
  }
  return false;
}

// Whether the service said that the collection (the keyring) is missing.
bool names_missing_collection(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) return true;
  if (names_missing_secrets_object(error)) return true;
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool missing =
      remote != nullptr && std::string_view(remote) == "org.freedesktop.Secret.Error.NoSuchObject";
  g_free(remote);
  return missing;
}

// The environment variable that stands in for the key of entry `name`.
std::string_view env_variable_for(std::string_view name) {
  return name == kOmdbApiKeyEntry ? "OMDB_API_KEY" : "TMDB_API_KEY";
}

}  // namespace

Error secret_service_error(std::string_view action, std::string_view name, GError* error) {
  std::string text;
  if (names_missing_collection(error)) {
    text = fmt::format(
        "There is no keyring to keep the key in. Create a keyring in your desktop's passwords "
        "and keys app, or start {} with the key in the {} environment variable.",
        app_info::kProductName, env_variable_for(name));
  } else {
    // The service's own message never holds the secret.
    text = fmt::format("secret store unavailable: {} {}: {}", action, name,
                       error != nullptr && error->message != nullptr ? error->message
                                                                     : "unknown error");
  }
  if (error != nullptr) g_error_free(error);
  return Error(std::move(text));
}

Result<std::optional<std::string>> SecretServiceStore::get(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "account", account.c_str(),
                                             nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_password_free(value);
    return make_error(secret_service_error("read", name, error));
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
  if (error != nullptr || !ok) return make_error(secret_service_error("write", name, error));
  return {};
}

Status SecretServiceStore::clear(std::string_view name) {
  const std::string account(name);
  GError* error = nullptr;
  // False without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
  if (error != nullptr) return make_error(secret_service_error("clear", name, error));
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
