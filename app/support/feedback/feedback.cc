#include "app/support/feedback/feedback.h"

#include <fmt/format.h>

#include <utility>

#include "app/core/app_info/app_info.h"
#include "app/core/commands/state.h"
#include "app/support/diagnostics/export.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/network/http_client.h"
#include "app/net/network_commands/network_commands.h"
#include "base/clock/clock.h"
#include "base/text/text.h"
#include "base/uuid/uuid.h"

namespace quillery::feedback {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

Status read_into(const json::Value& value, FeedbackFormInput& out) {
  using P = json::Presence;
  static const auto reader =
      json::RecordReader<FeedbackFormInput>("FeedbackFormInput")
          .field("trigger", &FeedbackFormInput::trigger)
          .field("category", &FeedbackFormInput::category, P::Defaulted)
          .field("entry_point", &FeedbackFormInput::entry_point, P::Defaulted)
          .field("user_description", &FeedbackFormInput::user_description, P::Defaulted)
          .field("user_email", &FeedbackFormInput::user_email, P::Defaulted)
          .field("include_diagnostics", &FeedbackFormInput::include_diagnostics)
          .field("client_request_id", &FeedbackFormInput::client_request_id, P::Defaulted);
  return reader.read(value, out);
}

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool control_byte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F) || b == 0x7F;
}

bool holds_white_space(std::string_view text) {
  const auto pieces = text::split_white_space(text);
  return pieces.size() != 1 || pieces.front().size() != text.size();
}

bool valid_email(std::string_view email) {
  if (email.size() > kMaxEmailBytes || holds_white_space(email)) return false;
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (local.empty() || domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    if (dot == start || start == domain.size()) return false;  // an empty label
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

Status validate_form(const FeedbackFormInput& form) {
  if (!one_of(form.trigger, {"manual", "crash_report"})) return make_error("invalid trigger");
  if (form.user_description) {
    const std::string& d = *form.user_description;
    if (d.size() > kMaxDescriptionBytes) return make_error("description too long");
    for (unsigned char b : d) {
      if (control_byte(b)) return make_error("description contains invalid characters");
    }
  }
  if (present(form.user_email) && !valid_email(*form.user_email)) {
    return make_error("invalid email");
  }
  if (present(form.category) &&
      !one_of(*form.category, {"bug", "feature_request", "provider", "ui", "other"})) {
    return make_error("invalid category");
  }
  if (present(form.entry_point) && !one_of(*form.entry_point, {"crash_prompt", "feedback_panel"})) {
    return make_error("invalid entry point");
  }
  return {};
}

Result<std::string> canonical_request_id(const std::optional<std::string>& sent) {
  if (sent) {
    if (auto parsed = uuid::parse(*sent)) return parsed->to_string();
  }
  return uuid::new_v4_string();
}

Result<std::string> build_feedback_payload_json(const AppHandle& app,
                                                const std::filesystem::path& app_data_dir,
                                                settings::SettingsStore& store,
                                                const FeedbackFormInput& form) {
  RETURN_IF_ERROR(validate_form(form));

  struct Identity {
    std::string install_id;
    std::string locale;
  };
  // One change, so two builds at the same time agree on one install id.
  ASSIGN_OR_RETURN(Identity identity, store.modify([](settings::Settings& s) -> Result<Identity> {
    if (!s.anonymous_install_id) {
      ASSIGN_OR_RETURN(std::string fresh, uuid::new_v4_string());
      s.anonymous_install_id = std::move(fresh);
    }
    return Identity{*s.anonymous_install_id, s.ui_language.value_or("en")};
  }));
  ASSIGN_OR_RETURN(settings::Settings current, settings::load_settings(app_data_dir));

  std::optional<json::Value> bundle;
  if (form.include_diagnostics) {
    ASSIGN_OR_RETURN(diagnostics::DiagnosticReport report,
                     diagnostics::live_report(app, app_data_dir, current));
    report.note = std::string(kFeedbackReportNote);
    bundle = diagnostics::to_sorted_json(report);
  }
  ASSIGN_OR_RETURN(std::string request_id, canonical_request_id(form.client_request_id));

  json::OrderedValue environment = json::OrderedValue::object();
  environment["platform"] = std::string(app_info::kPlatform);
  environment["arch"] = std::string(app_info::kArch);
  environment["app_version"] = std::string(app_info::kVersion);
  environment["locale"] = identity.locale;

  json::OrderedValue payload = json::OrderedValue::object();
  payload["client_request_id"] = request_id;
  payload["anonymous_install_id"] = identity.install_id;
  payload["app_version"] = std::string(app_info::kVersion);
  payload["trigger"] = form.trigger;
  for (auto [key, value] :
       {std::pair{"category", &form.category}, std::pair{"entry_point", &form.entry_point},
        std::pair{"user_description", &form.user_description},
        std::pair{"user_email", &form.user_email}}) {
    if (present(*value)) payload[key] = **value;
  }
  payload["include_diagnostics"] = form.include_diagnostics;
  payload["environment"] = std::move(environment);
  if (bundle) payload["diagnostics_bundle"] = json::to_ordered(*bundle);
  payload["client_ts"] = clock::unix_seconds();
  return json::write_compact(payload);
}

json::OrderedValue to_json(const FeedbackSubmitResult& result) {
  json::OrderedValue out = json::OrderedValue::object();
  out["ticket_id"] = result.ticket_id;
  if (result.idempotent) out["idempotent"] = true;
  return out;
}

json::OrderedValue to_json(const FeedbackSubmitError& error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.retry_after_sec) out["retry_after_sec"] = *error.retry_after_sec;
  return out;
}

std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {425, "Too Early"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

namespace {

tl::unexpected<FeedbackSubmitError> failure(std::string code, std::string message) {
  return tl::unexpected(FeedbackSubmitError{std::move(code), std::move(message), std::nullopt});
}

std::optional<std::uint64_t> retry_after(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("retry_after_sec");
  if (it == parsed->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

SubmitOutcome parse_ticket_response(std::string_view body, bool status_was_200) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return failure("internal",
                   fmt::format("Could not parse feedback response: {}", parsed.error().message()));
  }
  if (!parsed->is_object()) return failure("internal", "Feedback response missing ticket_id.");
  auto it = parsed->find("ticket_id");
  if (it == parsed->end() || !it->is_string()) {
    return failure("internal", "Feedback response missing ticket_id.");
  }
  return FeedbackSubmitResult{it->get<std::string>(), status_was_200};
}

SubmitOutcome map_response(int status, std::string_view body) {
  switch (status) {
    case 200:
    case 201:
      return parse_ticket_response(body, status == 200);
    case 400:
      return failure("validation_failed", "The feedback server rejected the report format.");
    case 413:
      return failure("payload_too_large",
                     "The report is too large to upload. Try again without diagnostics.");
    case 429:
      return tl::unexpected(
          FeedbackSubmitError{"rate_limited", "Too many reports from this device. Try again later.",
                              retry_after(body)});
    case 503:
      return failure("server_busy", "The feedback server is busy. Please try again later.");
    default:
      break;
  }
  const std::string_view phrase = reason_phrase(status);
  const std::string shown =
      phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
  return failure("server_error", fmt::format("Unexpected feedback server response: {}", shown));
}

SubmitOutcome submit_feedback(const AppHandle& app, std::string_view url,
                              const FeedbackFormInput& form, const SubmitOptions& options) {
  auto dir = app.app_data_dir();
  if (!dir) return failure("internal", dir.error().message());
  auto store = app.try_state<settings::SettingsStore>();
  if (!store) return failure("internal", std::string(settings::kSettingsUnavailable));
  auto payload = build_feedback_payload_json(app, *dir, *store, form);
  if (!payload) return failure("internal", payload.error().message());

  auto builder = network::provider_client_builder_from_store(options.timeout, store.get());
  if (!builder) return failure("internal", builder.error().message());
  // The report, e-mail address and install id go to the configured host only.
  builder->redirects(network::RedirectPolicy::none());
  builder->max_body_bytes(kAnswerByteCap);
  auto client = builder->build();
  if (!client) {
    return failure("internal",
                   fmt::format("{}: {}", network::kClientBuildFailure, client.error().message()));
  }

  auto response = client->post(
      url, std::move(*payload),
      {{"Origin", std::string(app_info::kAppOrigin)}, {"content-type", "application/json"}});
  if (!response) {
    const network::HttpError& error = response.error();
    // The answer came but its body could not be read (past the cap, cut
    // off, undecodable): the body counts as empty and the status decides.
    if (error.head_received && error.status != 0) return map_response(error.status, "");
    return failure("network_error", fmt::format("Could not reach feedback server: {}",
                                                network::classify_http_client_error(error)));
  }
  return map_response(response->status, response->body);
}

std::string submit_url() { return endpoints::current().feedback + std::string(kSubmitPath); }

namespace {

Reply build_payload_command(AppHandle& app, const Args& args) {
  auto form = args.required<FeedbackFormInput>("input");
  if (!form) return commands::error_reply(form.error());
  auto dir = commands::require_app_data_dir(app);
  if (!dir) return commands::error_reply(dir.error());
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  auto payload = build_feedback_payload_json(app, *dir, **store, *form);
  if (!payload) return commands::error_reply(payload.error());
  return Reply::value(*payload);
}

Reply submit_command(AppHandle& app, const Args& args) {
  auto form = args.required<FeedbackFormInput>("input");
  if (!form) return commands::error_reply(form.error());
  SubmitOutcome outcome = submit_feedback(app, submit_url(), *form);
  if (!outcome) return Reply::error_object(to_json(outcome.error()));
  return Reply::value(to_json(*outcome));
}

Reply add_history_command(AppHandle& app, const Args& args) {
  auto entry = args.required<settings::FeedbackHistoryEntry>("entry");
  if (!entry) return commands::error_reply(entry.error());
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  Status saved = (*store)->modify([&](settings::Settings& s) {
    s.feedback_history.push_back(*entry);
    if (s.feedback_history.size() > kMaxHistoryEntries) {
      const auto excess = s.feedback_history.size() - kMaxHistoryEntries;
      s.feedback_history.erase(s.feedback_history.begin(),
                               s.feedback_history.begin() + static_cast<std::ptrdiff_t>(excess));
    }
  });
  if (!saved) return commands::error_reply(saved.error());
  return Reply::value(nullptr);
}

Reply list_history_command(AppHandle& app, const Args&) {
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  auto loaded = settings::load_settings((*store)->app_data_dir());
  if (!loaded) return commands::error_reply(loaded.error());
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& entry : loaded->feedback_history) out.push_back(settings::to_json(entry));
  return Reply::value(std::move(out));
}

}  // namespace

void register_feedback_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add(
      {.name = "build_feedback_payload", .mode = Mode::Async, .run = build_payload_command});
  registry.add({.name = "submit_feedback", .mode = Mode::Async, .run = submit_command});
  registry.add(
      {.name = "add_feedback_history_entry", .mode = Mode::Sync, .run = add_history_command});
  registry.add({.name = "list_feedback_history", .mode = Mode::Sync, .run = list_history_command});
}

}  // namespace quillery::feedback
