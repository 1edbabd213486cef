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

// test_tmdb_api_key {key}, test_current_tmdb_api_key, test_omdb_api_key {key},
// test_current_omdb_api_key: provider-pool tasks replying null or a message.
void register_key_test_commands(commands::Registry& registry);

}  // namespace quillery::providers::key_tests
