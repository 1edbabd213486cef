#include "app/core/settings/network_proxy.h"

#include <array>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::network {

Result<NetworkProxySettings> normalize_proxy_settings(std::string_view mode,
                                                      const std::optional<std::string>& url) {
  const std::string_view trimmed_mode = text::trim(mode);
  if (trimmed_mode.empty() || trimmed_mode == "system") return NetworkProxySettings::system();
  if (trimmed_mode == "none") return NetworkProxySettings::none();
  if (trimmed_mode != "custom")
    return make_error(fmt::format("unknown proxy mode: {}", trimmed_mode));

  const std::string_view trimmed_url = text::trim(url ? std::string_view(*url) : "");
  if (trimmed_url.empty()) return make_error("custom proxy URL is required");
  RETURN_IF_ERROR(validate_proxy_url(trimmed_url));
  return NetworkProxySettings::custom(std::string(trimmed_url));
}

Status validate_proxy_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return make_error(fmt::format("invalid proxy URL: {}", parsed.error().message()));
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return make_error(
        fmt::format("unsupported proxy scheme `{}`; use http, https, socks5, or socks5h", scheme));
  }
  // An empty host ("socks5://") counts as none.
  if (!parsed->has_host() || parsed->host().empty())
    return make_error("proxy URL must include a host");
  return {};
}

Status validate_stored_proxy(const NetworkProxySettings& stored) {
  if (stored.mode != NetworkProxySettings::Mode::Custom) return {};
  return validate_proxy_url(stored.url);
}

namespace {

// "scheme://user:" — what stands before the password in the written form of
// a URL that has one.
std::string before_password(const url::Url& u) { return u.scheme() + "://" + u.username() + ":"; }

// The written form of `u` with its password (which it has) replaced by
// `password`, itself already in written form; none if the written form is
// not laid out as expected.
std::optional<std::string> with_password(const url::Url& u, std::string_view password) {
  const std::string head = before_password(u);
  const std::string old = head + u.password() + "@";
  if (!u.href().starts_with(old)) return std::nullopt;
  return head + std::string(password) + "@" + u.href().substr(old.size());
}

}  // namespace

std::optional<std::string> masked_proxy_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->password().empty()) return std::string(text);
  return with_password(*parsed, kMaskedProxyPassword);
}

Result<std::string> restore_masked_proxy_password(std::string_view sent,
                                                  const NetworkProxySettings& stored) {
  auto page = url::parse(sent);
  if (!page || page->password() != kMaskedProxyPassword) return std::string(sent);
  std::optional<url::Url> kept;
  if (stored.mode == NetworkProxySettings::Mode::Custom) {
    if (auto parsed = url::parse(stored.url)) kept = std::move(*parsed);
  }
  if (!kept || kept->password().empty() || page->scheme() != kept->scheme() ||
      page->username() != kept->username() || page->host_kind() != kept->host_kind() ||
      page->host() != kept->host() || page->port() != kept->port()) {
    return make_error(std::string(kMaskedPasswordElsewhere));
  }
  auto restored = with_password(*page, kept->password());
  if (!restored) return make_error(std::string(kMaskedPasswordElsewhere));
  return std::move(*restored);
}

std::pair<std::string, std::optional<std::string>> proxy_settings_to_wire(
    const NetworkProxySettings& settings) {
  if (settings.mode == NetworkProxySettings::Mode::Custom) return {"custom", settings.url};
  return {std::string(mode_name(settings.mode)), std::nullopt};
}

std::string_view mode_name(NetworkProxySettings::Mode mode) {
  switch (mode) {
    case NetworkProxySettings::Mode::System:
      return "system";
    case NetworkProxySettings::Mode::None:
      return "none";
    case NetworkProxySettings::Mode::Custom:
      return "custom";
  }
  return "system";
}

json::OrderedValue to_json(const NetworkProxySettings& settings) {
  json::OrderedValue out = json::OrderedValue::object();
  out["mode"] = std::string(mode_name(settings.mode));
  if (settings.mode == NetworkProxySettings::Mode::Custom) out["url"] = settings.url;
  return out;
}

namespace {

using Mode = NetworkProxySettings::Mode;

constexpr std::array<std::pair<std::string_view, Mode>, 3> kModes{{
    {"system", Mode::System},
    {"none", Mode::None},
    {"custom", Mode::Custom},
}};

struct Tag {
  Mode mode = Mode::System;
};
struct CustomFields {
  std::string url;
};

// A proxy URL as it may appear in a message: with its password masked.
json::Value masked_for_message(const json::Value& value) {
  if (!value.is_string()) return value;
  auto parsed = url::parse(value.get_ref<const std::string&>());
  if (!parsed || !parsed->has_credentials()) return value;
  return parsed->href_masked();
}

}  // namespace

Status read_into(const json::Value& value, NetworkProxySettings& out) {
  if (!value.is_object()) {
    return make_error(
        json::error_at(value, json::invalid_type(masked_for_message(value),
                                                 "internally tagged enum NetworkProxySettings")));
  }
  // The tag first ("mode" may stand anywhere; given twice it is refused),
  // then the variant's own fields, so that a unit variant ignores the rest.
  static const json::RecordReader<Tag> tag_reader = [] {
    json::RecordReader<Tag> r("NetworkProxySettings");
    r.custom("mode", json::Presence::Required, [](const json::Value& v, Tag& tag) {
      return json::read_variant(v, tag.mode,
                                std::span<const std::pair<std::string_view, Mode>>(kModes),
                                "variant identifier");
    });
    return r;
  }();
  static const json::RecordReader<CustomFields> custom_reader = [] {
    json::RecordReader<CustomFields> r("NetworkProxySettings");
    r.field("url", &CustomFields::url);
    return r;
  }();

  ASSIGN_OR_RETURN(Tag tag, tag_reader.read(value));
  if (tag.mode != Mode::Custom) {
    out = NetworkProxySettings{tag.mode, {}};
    return {};
  }
  ASSIGN_OR_RETURN(CustomFields fields, custom_reader.read(value));
  out = NetworkProxySettings::custom(std::move(fields.url));
  return {};
}

}  // namespace quillery::network
