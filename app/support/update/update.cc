/*
 * Runs one update check and turns the outcome into the command's JSON reply. The command handler
 * takes the settings store from the app and builds the manifest address;
 * check_for_updates_with_url sets up the client, fetches, and hands the parsed manifest to
 * evaluate_manifest, which checks the download address before it compares versions. Failures take
 * two paths: an error Result when the store, the client, the address or a version is unusable, and
 * a successful Result with status Unavailable when the fetch, the HTTP status or the parse fails.
 */
#include "app/support/update/update.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "app/core/app_info/app_info.h"
#include "app/core/commands/state.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/network/http_client.h"
#include "app/net/network_commands/network_commands.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::app_update {

// Unavailable leaves the switch for the final return, so a value outside the enumerators also
// reads as "unavailable". With no default label, a compiler can still warn about an enumerator
// added later without a case.
std::string_view status_name(UpdateCheckStatus status) {
  switch (status) {
    case UpdateCheckStatus::UpToDate:
      return "up_to_date";
    case UpdateCheckStatus::UpdateAvailable:
      return "update_available";
    case UpdateCheckStatus::Unavailable:
      break;
  }
  return "unavailable";
}

namespace {

// An absent value becomes JSON null, so its key stays in the object; a present but empty string
// stays a string.
json::OrderedValue optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// One piece of a version: digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> version_number(std::string_view piece) {
  // std::from_chars accepts no leading "+", so it is taken off here. Only one goes: "++2" becomes
  // "+2" and fails the digit test below.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The text is now digits only, so what can still fail is the range: 18446744073709551615 fits,
  // and one more sets ec and gives nullopt.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

json::OrderedValue to_json(const UpdateCheckResult& result) {
  json::OrderedValue notes = json::OrderedValue::array();
  for (const auto& note : result.release_notes) notes.push_back(note);
  json::OrderedValue out = json::OrderedValue::object();
  // The order of these assignments is the order of the keys in the written text, so moving a line
  // changes the output.
  out["status"] = std::string(status_name(result.status));
  out["current_version"] = result.current_version;
  out["latest_version"] = optional_text(result.latest_version);
  out["published_at"] = optional_text(result.published_at);
  out["release_notes"] = std::move(notes);
  out["download_url"] = optional_text(result.download_url);
  out["error"] = optional_text(result.error);
  return out;
}

Status read_into(const json::Value& value, UpdateManifest& out) {
  // Built on the first call and reused afterwards. The two Defaulted fields may be missing from
  // the manifest; a missing version or download_url makes the read fail.
  static const auto reader =
      json::RecordReader<UpdateManifest>("UpdateManifest")
          .field("version", &UpdateManifest::version)
          .field("published_at", &UpdateManifest::published_at, json::Presence::Defaulted)
          .field("release_notes", &UpdateManifest::release_notes, json::Presence::Defaulted)
          .field("download_url", &UpdateManifest::download_url);
  return reader.read(value, out);
}

Result<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::string_view rest = text::trim(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.empty()) return make_error("empty version");
  // The suffix goes before the split, so that its dots make no pieces: "1.0.4-beta.x-y" leaves
  // "1.0.4". Without a "-", find gives npos and substr keeps the whole text. "-beta" passes the
  // check above, becomes empty here and is refused in the loop as an empty part.
  rest = rest.substr(0, rest.find('-'));
  std::vector<std::uint64_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view piece =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This also catches a final dot: for "1.2." the last start equals the length of rest, where
    // substr is still valid and gives an empty piece.
    if (piece.empty()) return make_error(fmt::format("empty version part in `{}`", text));
    auto number = version_number(piece);
    if (!number) return make_error(fmt::format("non-numeric version part `{}`", piece));
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (numbers.size() < 3) numbers.push_back(0);
  return numbers;
}

bool is_newer(const std::vector<std::uint64_t>& published,
              const std::vector<std::uint64_t>& current) {
  // Padding makes "1.0" equal to "1.0.0", but it stops at three numbers and longer lists are not
  // shortened: {1,0,4,0} counts as newer than {1,0,4}.
  return current < published;  // lexicographic; a longer list with an equal start is greater
}

Result<UpdateCheckResult> evaluate_manifest(std::string_view current_version,
                                            const UpdateManifest& manifest) {
  // The address is checked ahead of the versions, so a manifest with a bad address is an error
  // even when it offers no newer version.
  auto download = url::parse(manifest.download_url);
  if (!download) {
    return make_error(fmt::format("invalid update manifest download_url `{}`: {}",
                                  manifest.download_url, download.error().message()));
  }
  if (download->scheme() != "https") {
    return make_error(
        fmt::format("invalid update manifest download_url `{}`: unsupported scheme `{}`; use https",
                    manifest.download_url, download->scheme()));
  }
  auto published = parse_version(manifest.version);
  // Carries the first failure forward: if the manifest version did not parse, current takes over
  // that error and the running version is not parsed. The single test below thus covers both, and
  // past it both lists are valid.
  auto current = published ? parse_version(current_version) : published;
  if (!current) {
    return make_error(
        fmt::format("invalid update manifest version `{}` or current version `{}`: {}",
                    manifest.version, current_version, current.error().message()));
  }
  UpdateCheckResult result;
  result.status = is_newer(*published, *current) ? UpdateCheckStatus::UpdateAvailable
                                                 : UpdateCheckStatus::UpToDate;
  result.current_version = std::string(current_version);
  // The manifest's own text is kept, not the parsed numbers, so "v1.0.5" is reported as "v1.0.5".
  result.latest_version = manifest.version;
  result.published_at = manifest.published_at;
  result.release_notes = manifest.release_notes;
  result.download_url = manifest.download_url;
  return result;
}

UpdateCheckResult unavailable(std::string_view current_version, std::string reason) {
  UpdateCheckResult result;
  result.status = UpdateCheckStatus::Unavailable;
  result.current_version = std::string(current_version);
  result.error = std::move(reason);
  return result;
}

namespace {

// A redirect may not leave TLS: the manifest names the download address, so
// a plain-text hop could swap it.
Status refuse_downgrade(const url::Url& from, const url::Url& to) {
  if (from.scheme() == "https" && to.scheme() != "https") {
    return make_error(fmt::format("redirect from https to {} is not allowed", to.scheme()));
  }
  return {};
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<UpdateCheckResult> check_for_updates_with_url(std::string_view manifest_url,
                                                     const settings::SettingsStore* store,
                                                     const CheckOptions& options) {
  const std::string_view current = app_info::kVersion;
  // Needed before the client is built, because the builder takes its network settings from the
  // store.
  if (store == nullptr) return make_error(std::string(settings::kSettingsUnavailable));
  ASSIGN_OR_RETURN(network::ClientBuilder builder,
                   network::provider_client_builder_from_store(options.timeout, store));
  builder.redirects(network::RedirectPolicy::checked(kMaxManifestRedirects, refuse_downgrade));
  builder.max_body_bytes(kManifestByteCap);
  if (!options.extra_ca_file.empty()) builder.add_ca_file_for_testing(options.extra_ca_file);
  auto client = builder.build();
  if (!client) {
    return make_error(
        fmt::format("{}: {}", network::kClientBuildFailure, client.error().message()));
  }

  auto response = client->get(manifest_url);
  if (!response) {
    const network::HttpError& error = response.error();
    // Without a response head there is no status to report, so the transport error itself is
    // classified.
    if (!error.head_received) {
      return unavailable(current, fmt::format("fetch update manifest: {}",
                                              network::classify_http_client_error(error)));
    }
    // The head came first: its status decides before the body does.
    if (!is_success(error.status)) {
      return unavailable(current, fmt::format("update manifest returned HTTP {}", error.status));
    }
    return unavailable(current, fmt::format("read update manifest: {}", error.text));
  }
  // Redirects have been followed by now, so a status outside 200 to 299 is a final answer, and its
  // body is not parsed as a manifest.
  if (!is_success(response->status)) {
    return unavailable(current, fmt::format("update manifest returned HTTP {}", response->status));
  }
  auto manifest = json::read_text<UpdateManifest>(response->body);
  if (!manifest) {
    return unavailable(current,
                       fmt::format("parse update manifest: {}", manifest.error().message()));
  }
  // Errors from here on are returned as errors, not as Unavailable: the manifest was read, but its
  // address or a version cannot be used.
  return evaluate_manifest(current, *manifest);
}

// Plain joining: the configured site must come without a final slash, as in "/site" giving
// "/site/latest.json".
std::string manifest_url() { return endpoints::current().update + std::string(kManifestPath); }

void register_update_commands(commands::Registry& registry) {
  registry.add(commands::Command{.name = "check_for_updates",
                                 .mode = commands::Mode::Async,
                                 .run = [](commands::AppHandle& app, const commands::Args&) {
                                   // An app without a store gives a null pointer here, which the
                                   // check answers with its settings error. The handle stays in
                                   // scope until the reply is built, so the raw pointer passed on
                                   // remains usable during the check.
                                   auto store = app.try_state<settings::SettingsStore>();
                                   auto result =
                                       check_for_updates_with_url(manifest_url(), store.get());
                                   if (!result) return commands::error_reply(result.error());
                                   return commands::Reply::value(to_json(*result));
                                 }});
}

}  // namespace quillery::app_update
