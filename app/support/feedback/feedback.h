// In-app feedback: the payload sent to the feedback service (the validated
// form, the anonymous install id, the environment and, when asked for, the
// redacted diagnostic report), its submission, and the local history of the
// tickets the service returned (the newest 50, in settings.json).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::feedback {

inline constexpr std::size_t kMaxDescriptionBytes = 500;
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxHistoryEntries = 50;
inline constexpr std::string_view kFeedbackReportNote =
    "User-generated diagnostic export submitted voluntarily via Quillery in-app feedback.";
inline constexpr std::string_view kSubmitPath = "/feedback/submit";
inline constexpr std::chrono::milliseconds kSubmitTimeout{30000};
// The largest answer body read; a longer one counts as unreadable (empty).
inline constexpr std::size_t kAnswerByteCap = 65'536;

// The form as the page sends it (argument "input"); null reads as absent.
struct FeedbackFormInput {
  std::string trigger;
  std::optional<std::string> category;
  std::optional<std::string> entry_point;
  std::optional<std::string> user_description;
  std::optional<std::string> user_email;
  bool include_diagnostics = false;
  std::optional<std::string> client_request_id;
};

[[nodiscard]] Status read_into(const json::Value& value, FeedbackFormInput& out);

// The checks in order; the first failure is the message: "invalid trigger",
// "description too long", "description contains invalid characters",
// "invalid email", "invalid category", "invalid entry point".
[[nodiscard]] Status validate_form(const FeedbackFormInput& form);

// The form's id in lower-case hyphenated form when it parses as a UUID (any
// usual text form, any version), else a fresh random version-4 UUID.
[[nodiscard]] Result<std::string> canonical_request_id(const std::optional<std::string>& sent);

// The compact payload text: validation, then the install id (created once,
// in one settings change), a fresh read of the settings and, when included,
// the diagnostic report with the feedback note and sorted keys.
[[nodiscard]] Result<std::string> build_feedback_payload_json(
    const commands::AppHandle& app, const std::filesystem::path& app_data_dir,
    settings::SettingsStore& store, const FeedbackFormInput& form);

struct FeedbackSubmitResult {
  std::string ticket_id;
  bool idempotent = false;  // the service answered 200 rather than 201
};

struct FeedbackSubmitError {
  std::string code;  // "internal", "network_error", "validation_failed", ...
  std::string message;
  std::optional<std::uint64_t> retry_after_sec;  // "rate_limited" only
};

using SubmitOutcome = tl::expected<FeedbackSubmitResult, FeedbackSubmitError>;

// {"ticket_id"[, "idempotent": true]}.
json::OrderedValue to_json(const FeedbackSubmitResult& result);
// {"code", "message"[, "retry_after_sec"]}.
json::OrderedValue to_json(const FeedbackSubmitError& error);

// The standard reason phrase of a status, or empty when it has none.
std::string_view reason_phrase(int status);

// The ticket of a 200 or 201 answer body.
SubmitOutcome parse_ticket_response(std::string_view body, bool status_was_200);

// The outcome of one answer of the service.
SubmitOutcome map_response(int status, std::string_view body);

struct SubmitOptions {
  std::chrono::milliseconds timeout = kSubmitTimeout;
};

// Builds the payload and posts it once to `submit_url` (no redirect is
// followed, so the report reaches only the configured host).
SubmitOutcome submit_feedback(const commands::AppHandle& app, std::string_view submit_url,
                              const FeedbackFormInput& form, const SubmitOptions& options = {});

// The configured feedback service followed by "/feedback/submit".
std::string submit_url();

// build_feedback_payload and submit_feedback (async, "input"),
// add_feedback_history_entry ("entry") and list_feedback_history (sync).
void register_feedback_commands(commands::Registry& registry);

}  // namespace quillery::feedback
