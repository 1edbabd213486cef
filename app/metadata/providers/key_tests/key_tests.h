// The API key tests of the settings page: one small real request to TMDB or
// OMDb with a key, turned into success or one sentence for the page. The
// tests build their own client per call and bypass the providers' rate
// limiters; they store nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands/handler.h"
#include "app/core/settings/settings_store.h"

namespace quillery::providers::key_tests {

// None on success, else the message. `host` is the TMDB API host name in use
// (the alternate host when it names that, trimmed; else the primary).
[[nodiscard]] std::optional<std::string> validate_tmdb_api_key(
    std::string_view key, std::string_view host, const settings::SettingsStore* store);
[[nodiscard]] std::optional<std::string> validate_omdb_api_key(
    std::string_view key, const settings::SettingsStore* store);

// test_tmdb_api_key {key} and test_omdb_api_key {key}: provider-pool tasks;
// test_current_tmdb_api_key and test_current_omdb_api_key: keyring-pool tasks,
// in line with the other key commands. Each replies null or a message.
void register_key_test_commands(commands::Registry& registry);

}  // namespace quillery::providers::key_tests
