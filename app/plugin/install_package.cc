/*
 * Installs a plugin package in two steps and removes installed plugins. A prepare call takes zip
 * bytes from a file, a URL or a latest.json, checks the manifest, stores the bytes in
 * PluginInstallStaging and returns a preview with a token. The confirm call trades the token for
 * the staged file, reads the manifest again, extracts into a hidden folder beside the plugins and
 * renames it into place, moving an existing installation aside first. The staging object, guarded
 * by its mutex, is the state the commands share. Failures travel as InstallError values and become
 * reply messages at the command layer.
 */
#include "app/plugin/install_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/plugin/allowlist.h"
#include "app/net/network_commands/network_commands.h"
#include "app/core/settings/settings_store.h"
#include "base/digest/digest.h"
#include "base/log/log.h"
#include "base/text/case.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::plugin::install {

namespace {
InstallError make(InstallErrorKind kind, std::string message) { return {kind, std::move(message)}; }
}  // namespace

InstallError url_parse_error(std::string_view text) {
  return make(InstallErrorKind::UrlParse, fmt::format("URL parse failed: {}", text));
}
InstallError scheme_not_allowed(std::string_view scheme) {
  return make(InstallErrorKind::SchemeNotAllowed,
              fmt::format("scheme `{}` is not allowed (HTTPS only)", scheme));
}
// The URL named is the one of the hop that failed, which after a redirect differs from the URL the
// user gave.
InstallError download_error(std::string_view url, std::string_view message) {
  return make(InstallErrorKind::Download, fmt::format("download {}: {}", url, message));
}
InstallError http_status_error(std::string_view url, std::uint16_t status) {
  return make(InstallErrorKind::HttpStatus, fmt::format("download {} returned {}", url, status));
}
// For a download, `bytes` is the count at which reading stopped, not the full size of the body;
// for a local file it is the size that stat reported.
InstallError body_too_large(std::uint64_t bytes, std::uint64_t cap) {
  return make(
      InstallErrorKind::BodyTooLarge,
      fmt::format("downloaded body is {} bytes, exceeds installer cap of {} bytes", bytes, cap));
}
// `cap` counts the redirects followed, so the message appears on the redirect answer after the
// last permitted one.
InstallError too_many_redirects(int cap) {
  return make(InstallErrorKind::TooManyRedirects,
              fmt::format("redirect cap of {} hops exceeded", cap));
}
InstallError redirect_without_location() {
  return make(InstallErrorKind::RedirectWithoutLocation, "redirect target had no Location header");
}
InstallError zip_parse_error(std::string_view message) {
  return make(InstallErrorKind::ZipParse, fmt::format("zip parse failed: {}", message));
}
InstallError too_many_entries(std::uint64_t count, std::uint64_t cap) {
  return make(InstallErrorKind::TooManyEntries,
              fmt::format("zip declares {} entries, exceeds installer cap of {}", count, cap));
}
// `bytes` is the projected total across the entries extracted so far plus the buffer that was
// refused, which has not been written.
InstallError extract_too_large(std::uint64_t bytes, std::uint64_t cap) {
  return make(
      InstallErrorKind::ExtractTooLarge,
      fmt::format("extracting would write {} bytes, exceeds installer cap of {}", bytes, cap));
}
// Also returned when the entry is listed but cannot be opened.
InstallError missing_manifest() {
  return make(InstallErrorKind::MissingManifest,
              "zip is missing `manifest.json` at the archive root");
}
// The reader stops one byte past the cap, so `bytes` is then cap + 1 whatever the real size of the
// manifest is.
InstallError manifest_too_large(std::uint64_t bytes, std::uint64_t cap) {
  return make(InstallErrorKind::ManifestTooLarge,
              fmt::format("manifest.json is {} bytes uncompressed, exceeds installer cap of {}",
                          bytes, cap));
}
// Besides JSON syntax errors this carries two other refusals of the same document: text that is
// not UTF-8 and a sha256 value of the wrong shape.
InstallError latest_json_not_json(std::string_view message) {
  return make(InstallErrorKind::LatestJsonNotJson,
              fmt::format("latest.json is not valid JSON: {}", message));
}
InstallError latest_json_missing_field(std::string_view field) {
  return make(InstallErrorKind::LatestJsonMissingField,
              fmt::format("latest.json is missing field `{}`", field));
}
InstallError checksum_mismatch(std::string_view expected, std::string_view actual) {
  return make(InstallErrorKind::ChecksumMismatch,
              fmt::format("latest.json checksum mismatch: expected {}, got {}", expected, actual));
}
InstallError latest_json_mismatch(std::string_view field, std::string_view registry,
                                  std::string_view zip) {
  return make(InstallErrorKind::LatestJsonMismatch,
              fmt::format("latest.json {} mismatch: registry says `{}`, zip manifest says `{}`",
                          field, registry, zip));
}
InstallError binary_missing(std::string_view binary) {
  return make(
      InstallErrorKind::BinaryMissing,
      fmt::format(
          "manifest declared binary `{}` but it's not in the zip (or escapes the install dir)",
          binary));
}
InstallError already_installed(std::string_view plugin_id, std::string_view folder) {
  return make(InstallErrorKind::AlreadyInstalled,
              fmt::format("plugin `{}` is already installed at {}. Uninstall it first before "
                          "installing again.",
                          plugin_id, folder));
}
// An expired package is erased from the staging's map, so its token can no longer be told from one
// that was never issued; one message covers both.
InstallError unknown_token() {
  return make(InstallErrorKind::UnknownToken, "install token is unknown or expired");
}
// `bytes` is what is already staged, without the package being refused. With a cap of 100 bytes
// and 90 staged, a package of 20 is refused and the text reads 90/100.
InstallError staging_full(std::uint64_t entries, std::uint64_t entry_cap, std::uint64_t bytes,
                          std::uint64_t byte_cap) {
  return make(InstallErrorKind::StagingFull,
              fmt::format("install staging is full ({}/{} entries, {}/{} bytes); cancel a pending "
                          "install or wait for the existing ones to expire",
                          entries, entry_cap, bytes, byte_cap));
}

namespace {

// Adds without wrapping round. The test subtracts from the maximum instead of adding, so it cannot
// overflow itself: for a = max - 5 and b = 10, a is greater than max - 10 and the result is max. A
// wrapped sum would be small and slip under the caps it is compared with.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::vector<std::string> provider_ids_of(const manifest::Manifest& m) {
  std::vector<std::string> ids;
  for (const manifest::ProviderDecl& p : m.providers) ids.push_back(p.id);
  return ids;
}

// A manifest without the http_fetch capability gives an empty list.
std::vector<std::string> allowed_hosts_of(const manifest::Manifest& m) {
  const auto& fetch = m.host_capabilities.http_fetch;
  return fetch ? fetch->allowed_hosts : std::vector<std::string>{};
}

// The pointer refers into `m` and is valid only as long as `m` lives; null means the capability is
// not declared.
const manifest::HttpFetchCapability* http_fetch_of(const manifest::Manifest& m) {
  return m.host_capabilities.http_fetch ? &*m.host_capabilities.http_fetch : nullptr;
}

// The manifest's host lists as the allowlist grants them, so the review
// shows what is granted rather than a text that may read otherwise. A
// manifest that passed validation always compiles; were it not to, nothing
// would be granted, and the entries are shown as written.
struct GrantedHosts {
  std::vector<std::string> allowed;
  // Filled from allow_http_hosts, the hosts listed separately from the fetch capability's
  // allowed_hosts.
  std::vector<std::string> plain_http;
};

// Compiles both lists with the allowlist's own matcher and writes its patterns back as text. A
// wildcard pattern for host example.org with port 8443 is shown as "*.example.org:8443"; without a
// port the colon part is left out.
GrantedHosts granted_hosts_of(const manifest::Manifest& m) {
  const std::vector<std::string> written = allowed_hosts_of(m);
  const std::vector<std::string>& http = m.host_capabilities.allow_http_hosts;
  auto matcher = allowlist::HostMatcher::create(written, http);
  if (!matcher) return {written, http};
  GrantedHosts granted;
  for (const allowlist::HostPattern& p : matcher->patterns()) {
    std::string shown = (p.wildcard ? "*." : "") + p.host;
    if (p.port) shown += ":" + std::to_string(*p.port);
    granted.allowed.push_back(std::move(shown));
  }
  granted.plain_http = matcher->http_hosts();
  return granted;
}

InstallError io_from(const Error& error) { return InstallError::io(error.message()); }

std::string os_text(int err) { return std::strerror(err); }

}  // namespace

// The description key is present even without a description and is then null, so the page sees the
// same keys for each package.
json::OrderedValue to_json(const ManifestPreview& p) {
  json::OrderedValue out = json::OrderedValue::object();
  out["token"] = p.token;
  out["plugin_id"] = p.plugin_id;
  out["version"] = p.version;
  out["display_name"] = p.display_name;
  out["description"] = p.description ? json::OrderedValue(*p.description) : json::OrderedValue();
  out["provider_ids"] = text_list(p.provider_ids);
  out["allowed_hosts"] = text_list(p.allowed_hosts);
  out["allow_http_hosts"] = text_list(p.allow_http_hosts);
  out["static_header_names"] = text_list(p.static_header_names);
  out["binary_path"] = p.binary_path;
  out["already_installed"] = p.already_installed;
  return out;
}

json::OrderedValue to_json(const InstallReport& r) {
  json::OrderedValue out = json::OrderedValue::object();
  out["plugin_id"] = r.plugin_id;
  out["version"] = r.version;
  out["display_name"] = r.display_name;
  out["provider_ids"] = text_list(r.provider_ids);
  out["allowed_hosts"] = text_list(r.allowed_hosts);
  out["allow_http_hosts"] = text_list(r.allow_http_hosts);
  out["static_header_names"] = text_list(r.static_header_names);
  out["install_path"] = r.install_path;
  return out;
}

// ---------------------------------------------------------------------------
// Download

InstallResult<std::string> download_with_cap(const network::HttpClient& client,
                                             std::string_view url,
                                             std::chrono::milliseconds timeout, std::uint64_t cap) {
  // Follows redirects by hand, one request per hop, so that the target's scheme can be checked
  // before anything is sent to it. The scheme of the first URL is not checked here: callers run
  // check_https first. The client must not follow redirects itself, and the timeout starts anew
  // with each hop.
  std::string current(url);
  for (int hop = 0;; ++hop) {
    // Body, counter and flag belong to one hop, so nothing received from an earlier answer can end
    // up in the result.
    std::string body;
    std::uint64_t total = 0;
    bool over_cap = false;
    network::Request request;
    request.url = current;
    request.timeout = timeout;
    request.on_body_chunk = [&](int status, std::string_view chunk) {
      if (status < 200 || status > 299) return false;  // a redirect's body is dropped unread
      // The chunk is counted before it is stored. With a cap of 100 and two chunks of 60, the
      // total becomes 120, the second chunk is not appended, and the error later reports 120.
      total = saturating_add(total, chunk.size());
      if (total > cap) {
        over_cap = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto response = client.send(request);
    if (!response) {
      // A failure after the response head arrived is worded as a body read failure; before that it
      // is a connection or request failure.
      if (response.error().head_received)
        return tl::unexpected(download_error(current, "read body: " + response.error().text));
      return tl::unexpected(download_error(current, response.error().text));
    }
    const int status = response->status;
    if (status >= 200 && status <= 299) {
      // Stopping the body early still leads here with a 2xx status, so the flag must be looked at
      // before the body is returned; otherwise a cut-off package would pass as complete.
      if (over_cap) return tl::unexpected(body_too_large(total, cap));
      return body;
    }
    if (status >= 300 && status <= 399) {
      // The hop counter starts at 0, so with a cap of 3 the redirects seen at hops 0, 1 and 2 are
      // followed and the fourth, at hop 3, is refused.
      if (hop == kRedirectCap) return tl::unexpected(too_many_redirects(kRedirectCap));
      auto location = response->header("location");
      // Location must consist of tabs and printable ASCII. A value with other bytes is treated
      // like a missing header.
      const bool usable = location && std::all_of(location->begin(), location->end(), [](char c) {
                            const auto b = static_cast<unsigned char>(c);
                            return b == '\t' || (b >= 32 && b <= 126);
                          });
      if (!usable) return tl::unexpected(redirect_without_location());
      auto base = url::parse(current);
      if (!base) return tl::unexpected(url_parse_error(base.error().message()));
      auto next = url::parse(*location, *base);
      if (!next) return tl::unexpected(url_parse_error(next.error().message()));
      // Checked on each hop, because an https address may redirect to a plain http one. The test
      // runs on the resolved URL, so a relative target inherits https and passes.
      if (next->scheme() != "https") return tl::unexpected(scheme_not_allowed(next->scheme()));
      current = next->href();
      continue;
    }
    return tl::unexpected(http_status_error(current, static_cast<std::uint16_t>(status)));
  }
}

namespace {
// Parses a URL that must be https; nothing is sent otherwise.
InstallResult<void> check_https(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return tl::unexpected(url_parse_error(parsed.error().message()));
  if (parsed->scheme() != "https") return tl::unexpected(scheme_not_allowed(parsed->scheme()));
  return {};
}
}  // namespace

InstallResult<std::string> download_url_to_bytes(std::string_view url,
                                                 const network::HttpClient& client) {
  // download_with_cap checks the scheme of redirect targets but not of its starting URL, so that
  // check happens here.
  if (auto ok = check_https(url); !ok) return tl::unexpected(std::move(ok).error());
  return download_with_cap(client, url, kPackageTimeout, kPackageByteCap);
}

// ---------------------------------------------------------------------------
// Zip reading

namespace {

// The archives are opened for reading, so they are discarded rather than closed with zip_close,
// which is the call that writes changes back and can fail.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
// An open entry refers to its archive, so a ZipFilePtr has to be destroyed before the ZipPtr it
// came from.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Opens the bytes without copying them: the 0 passed to libzip leaves ownership with the caller,
// so `bytes` must outlive the returned archive.
InstallResult<ZipPtr> open_zip_in_memory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(zip_parse_error(text));
  }
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks on opening, so an archive whose
  // headers disagree fails here instead of during extraction.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // The archive takes over the source only when opening succeeds; on failure it still belongs to
    // this function and has to be freed.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(zip_parse_error(text));
  }
  zip_error_fini(&error);
  return ZipPtr(archive);
}

// Opens the staged package as an archive. libzip's own descriptor opening
// (zip_fdopen) duplicates the descriptor without close-on-exec, so a plugin
// or any other child started meanwhile would inherit the package. The file
// opened here (close-on-exec) is handed over as a stream on that very
// descriptor instead, which the archive then owns.
InstallResult<ZipPtr> open_staged_zip(fs::File staged) {
  // The path is copied for the error texts, because `staged` gives up its descriptor further down.
  const std::string path = staged.path();
  auto failed = [&](std::string_view text) {
    return tl::unexpected(zip_parse_error(fmt::format("staged zip {}: {}", path, text)));
  };
  // Ownership of the descriptor moves in stages: after a successful fdopen the stream holds it,
  // and `staged` must release it at once or it would be closed twice. Until then a failure leaves
  // it with `staged`.
  FILE* stream = ::fdopen(staged.fd(), "rb");
  if (stream == nullptr) return failed(std::strerror(errno));
  (void)staged.release();
  zip_error_t error;
  zip_error_init(&error);
  // Start 0 and length -1 cover the file from its beginning to its end.
  zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
  if (source == nullptr) {
    // Without a source nobody has taken the stream over yet, so it is closed by hand here, unlike
    // in the failure branch below.
    std::fclose(stream);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);  // closes the stream
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(text);
  }
  zip_error_fini(&error);
  return ZipPtr(archive);
}

// The checks shared by preview and confirmation: entry count, the root
// manifest.json, its size, UTF-8 and validation.
InstallResult<PackageManifest> read_package_manifest(zip_t* archive, std::size_t entry_cap,
                                                     std::size_t manifest_cap) {
  // The archive must outlive this call, but nothing in the result refers to it: both the manifest
  // and its text are held by value.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return tl::unexpected(zip_parse_error("cannot count entries"));
  // Counted before an entry is looked up or decompressed, so an archive with too many entries
  // costs no further work.
  if (static_cast<std::uint64_t>(count) > entry_cap)
    return tl::unexpected(too_many_entries(static_cast<std::uint64_t>(count), entry_cap));
  // The name has to match exactly at the archive root. A package that wraps its files in a folder,
  // as in "plugin/manifest.json", counts as having no manifest.
  const zip_int64_t index = zip_name_locate(archive, "manifest.json", ZIP_FL_ENC_RAW);
  if (index < 0) return tl::unexpected(missing_manifest());
  ZipFilePtr entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return tl::unexpected(missing_manifest());
  std::string text;
  char buffer[8192];
  // The size is measured on the decompressed bytes, not taken from the zip header. The loop goes
  // on at exactly the cap to find out whether more follows: with 1,048,576 bytes allowed, 128 full
  // buffers reach the cap and one more read decides.
  while (text.size() <= manifest_cap) {
    const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) return tl::unexpected(InstallError::io(zip_file_strerror(entry.get())));
    if (n == 0) break;
    // Keeps at most one byte beyond the cap, which is enough for the test below and bounds the
    // memory used.
    const std::size_t keep =
        std::min<std::size_t>(static_cast<std::size_t>(n), manifest_cap + 1 - text.size());
    text.append(buffer, keep);
  }
  if (text.size() > manifest_cap)
    return tl::unexpected(manifest_too_large(text.size(), manifest_cap));
  if (!text::is_valid_utf8(text))
    return tl::unexpected(InstallError::io("stream did not contain valid UTF-8"));
  auto parsed = manifest::parse_manifest(text);
  if (!parsed) return tl::unexpected(InstallError::manifest_invalid(parsed.error().message));
  // The exact text is kept beside the parsed form, because fill_staging_folder compares the
  // extracted file with it.
  return PackageManifest{std::move(*parsed), std::move(text)};
}

// A failed stat of whatever kind counts as "not there", so a dangling link gives false. Code that
// needs to see the entry itself uses lstat_path instead.
bool exists_following_links(const std::filesystem::path& path) {
  return fs::stat_path(path.string()).has_value();
}

}  // namespace

InstallResult<PackageManifest> parse_manifest_from_body(std::string_view body,
                                                        std::size_t entry_cap,
                                                        std::size_t manifest_cap) {
  // The archive is a local, so it is gone before the caller may move or free `body`.
  auto archive = open_zip_in_memory(body);
  if (!archive) return tl::unexpected(std::move(archive).error());
  return read_package_manifest(archive->get(), entry_cap, manifest_cap);
}

// Gathers the names from the general and the per-provider headers. The set removes exact
// duplicates and sorts the rest; names differing only in case stay separate. Header values are
// left out, so they do not reach the page.
std::vector<std::string> static_header_names(const manifest::HttpFetchCapability* http_fetch) {
  if (http_fetch == nullptr) return {};
  std::set<std::string> names;
  for (const manifest::HeaderPair& h : http_fetch->static_headers) names.insert(h.name);
  for (const auto& [provider, headers] : http_fetch->provider_static_headers)
    for (const manifest::HeaderPair& h : headers) names.insert(h.name);
  return {names.begin(), names.end()};
}

ManifestPreview build_preview(const manifest::Manifest& m, std::string token,
                              bool already_installed) {
  ManifestPreview p;
  p.token = std::move(token);
  p.plugin_id = m.id;
  p.version = m.version;
  p.display_name = m.display_name;
  p.description = m.description;
  p.provider_ids = provider_ids_of(m);
  // The preview shows the hosts in their compiled form, not the manifest's own spelling.
  GrantedHosts granted = granted_hosts_of(m);
  p.allowed_hosts = std::move(granted.allowed);
  p.allow_http_hosts = std::move(granted.plain_http);
  p.static_header_names = static_header_names(http_fetch_of(m));
  p.binary_path = m.binary;
  p.already_installed = already_installed;
  return p;
}

// ---------------------------------------------------------------------------
// Staging

PluginInstallStaging::Clock PluginInstallStaging::system_clock() {
  // Two clocks for two uses: the steady one measures the age of staged packages, so setting the
  // system time does not expire or prolong them, while the epoch nanoseconds make names for tokens
  // and folders.
  return Clock{[] { return std::chrono::steady_clock::now(); },
               []() -> std::uint64_t {
                 const auto since = std::chrono::system_clock::now().time_since_epoch();
                 const auto ns =
                     std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
                 // A system time before 1970 would turn into a huge unsigned number; it becomes 0
                 // instead.
                 return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
               }};
}

PluginInstallStaging::PluginInstallStaging() : PluginInstallStaging(system_clock()) {}

// Takes the clock and the parent of the temporary folder from outside. An empty `temp_parent`
// leaves the choice to the first stash.
PluginInstallStaging::PluginInstallStaging(Clock clock, std::string temp_parent)
    : clock_(std::move(clock)), temp_parent_(std::move(temp_parent)) {}

// Staged packages do not outlive the object. The folder is empty text until the first successful
// stash creates it, and then there is nothing to remove.
PluginInstallStaging::~PluginInstallStaging() {
  if (!temp_dir_.empty()) (void)fs::remove_tree(temp_dir_);
}

// The caller must hold mutex_. The public operations that use the entries call this first, so
// expiry needs no timer: an old package goes away at the next stash, take, finish or cancel.
void PluginInstallStaging::evict_expired_locked() {
  const auto now = clock_.now();
  std::vector<std::string> doomed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A creation time that is not in the past gives age zero instead of a negative duration.
    const auto age = now > it->second.created ? now - it->second.created
                                              : std::chrono::steady_clock::duration::zero();
    // A package whose confirmation is running is spared however old it is; otherwise its entry
    // could vanish under the running install. An age of exactly kTtl already counts as expired.
    if (!confirming_.contains(it->first) && age >= kTtl) {
      doomed.push_back(it->second.path);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& path : doomed) (void)fs::remove_file(path);
}

// Writes the package to a file of its own and returns the token that names it. The lock is held
// throughout, so the limits checked at the top still hold when the entry is added at the end.
InstallResult<std::string> PluginInstallStaging::stash(std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  evict_expired_locked();
  std::uint64_t staged = 0;
  // The total is summed afresh from the entries, so there is no separate counter to keep in step
  // when packages are removed.
  for (const auto& [token, entry] : entries_) staged = saturating_add(staged, entry.bytes);
  if (entries_.size() >= kMaxEntries)
    return tl::unexpected(staging_full(entries_.size(), kMaxEntries, staged, kMaxBytes));
  // Exactly kMaxBytes is still accepted; one byte more is refused.
  if (saturating_add(staged, bytes.size()) > kMaxBytes)
    return tl::unexpected(staging_full(entries_.size(), kMaxEntries, staged, kMaxBytes));
  // The folder is created at the first stash and reused from then on. TMPDIR is consulted only
  // when the constructor was given no parent, and an empty TMPDIR counts as unset.
  if (temp_dir_.empty()) {
    std::string parent = temp_parent_;
    if (parent.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    auto made = fs::make_temp_directory(fs::join_path(parent, "quillery-install-XXXXXX"));
    if (!made) return tl::unexpected(io_from(made.error()));
    temp_dir_ = std::move(*made);
  }
  // A coarse clock can give the same number twice: step it until both the
  // token and its file are free, so no staged package is ever overwritten.
  std::uint64_t nanos = clock_.epoch_nanos();
  fs::File file;
  std::string token;
  std::string path;
  for (int attempt = 0;; ++attempt, ++nanos) {
    token = fmt::format("{}-{}", ::getpid(), nanos);
    // The `continue` still advances the number, so a token in use costs one step. With clock value
    // 500 and tokens for 500 and 501 present, the third round tries 502.
    if (entries_.contains(token)) continue;
    path = fs::join_path(temp_dir_, token + ".zip");
    // Creation fails if the name is taken instead of opening the existing file. Mode 0600 keeps
    // the package readable by its owner alone.
    auto created = fs::create_new_file(path, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    // Only a name clash is worth another number. Other errors, such as a full disk, would repeat,
    // and the attempt limit ends a run of clashes.
    if (created.error().kind() != fs::ErrorKind::Exists || attempt > 1000)
      return tl::unexpected(io_from(created.error()));
  }
  // The result of close counts as well, since a write error may surface only there. The entry is
  // recorded after both succeed, so a token is not handed out for an incomplete file.
  fs::FsStatus written = file.write_all(bytes);
  if (written) written = file.close();
  if (!written) {
    (void)fs::remove_file(path);
    return tl::unexpected(io_from(written.error()));
  }
  entries_[token] = Staged{path, clock_.now(), bytes.size()};
  return token;
}

// Opens the staged file and marks the token as being confirmed. After a success the caller must
// call finish_confirm, or the mark stays and shields the entry from eviction and cancel.
InstallResult<fs::File> PluginInstallStaging::take_for_confirm(std::string_view token) {
  std::lock_guard<std::mutex> lock(mutex_);
  evict_expired_locked();
  // The token is only a key into the map; the path comes from the stored entry, so text sent by
  // the page does not become part of a file name.
  auto it = entries_.find(token);
  if (it == entries_.end()) return tl::unexpected(unknown_token());
  auto file = fs::open_file(it->second.path, O_RDONLY | O_NOFOLLOW);
  if (!file) {
    const int err = file.error().os_errno();
    return tl::unexpected(
        InstallError::io(fmt::format("open staged zip {}: {}", it->second.path,
                                     err != 0 ? os_text(err) : file.error().message())));
  }
  // Marked only after the file is open, so a failed open leaves no mark behind and the entry stays
  // subject to expiry.
  confirming_.insert(std::string(token));
  return std::move(*file);
}

// Ends what take_for_confirm began. On success the package is deleted; on failure it stays staged
// under the same token, so the user can try again, for instance with overwriting allowed, until it
// expires.
void PluginInstallStaging::finish_confirm(std::string_view token, bool success) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs while the token is still marked, so the package just confirmed is not evicted here even
  // when it is past its age. After a failure, the next operation may evict it.
  evict_expired_locked();
  if (auto c = confirming_.find(token); c != confirming_.end()) confirming_.erase(c);
  if (!success) return;
  if (auto it = entries_.find(token); it != entries_.end()) {
    (void)fs::remove_file(it->second.path);
    entries_.erase(it);
  }
}

void PluginInstallStaging::cancel(std::string_view token) {
  std::lock_guard<std::mutex> lock(mutex_);
  evict_expired_locked();
  // A cancel during a confirmation does nothing; finish_confirm then decides what happens to the
  // package.
  if (confirming_.contains(token)) return;
  if (auto it = entries_.find(token); it != entries_.end()) {
    (void)fs::remove_file(it->second.path);
    entries_.erase(it);
  }
}

std::string PluginInstallStaging::temp_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return temp_dir_;
}

std::size_t PluginInstallStaging::staged_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void cancel(PluginInstallStaging& staging, std::string_view token) { staging.cancel(token); }

// ---------------------------------------------------------------------------
// Preparing

InstallResult<ManifestPreview> prepare_from_bytes(const std::filesystem::path& plugins_dir,
                                                  std::string bytes,
                                                  PluginInstallStaging& staging) {
  // Validated before it is staged, so a broken package takes up none of the limited staging room
  // and leaves no file.
  auto package = parse_manifest_from_body(bytes, kEntryCap, kManifestByteCap);
  if (!package) return tl::unexpected(std::move(package).error());
  // A snapshot for the preview only. The plugins folder may change before the user confirms, so
  // confirm_taken looks again.
  const bool installed = exists_following_links(plugins_dir / package->manifest.id);
  auto token = staging.stash(std::move(bytes));
  if (!token) return tl::unexpected(std::move(token).error());
  return build_preview(package->manifest, std::move(*token), installed);
}

InstallResult<ManifestPreview> prepare_from_file(const std::filesystem::path& plugins_dir,
                                                 const std::filesystem::path& file,
                                                 PluginInstallStaging& staging) {
  const std::string path = file.string();
  auto st = fs::stat_path(path);
  if (!st)
    return tl::unexpected(
        InstallError::io(fmt::format("stat {}: {}", path, os_text(st.error().os_errno()))));
  // Refused before the file is opened: a folder has no bytes to read, and opening a named pipe
  // could wait for a writer.
  if (!S_ISREG(st->st_mode))
    return tl::unexpected(InstallError::io(fmt::format("not a regular file: {}", path)));
  // The size test up front gives the precise error without reading the file. The cap passed to
  // read_file is still needed, because the file may grow in between.
  if (static_cast<std::uint64_t>(st->st_size) > kPackageByteCap)
    return tl::unexpected(body_too_large(static_cast<std::uint64_t>(st->st_size), kPackageByteCap));
  auto bytes = fs::read_file(path, kPackageByteCap);
  if (!bytes) {
    // Errors without an operating system code have no strerror text, so their own message is used.
    const int err = bytes.error().os_errno();
    return tl::unexpected(InstallError::io(
        fmt::format("read {}: {}", path, err != 0 ? os_text(err) : bytes.error().message())));
  }
  return prepare_from_bytes(plugins_dir, std::move(*bytes), staging);
}

InstallResult<ManifestPreview> prepare_from_url(const std::filesystem::path& plugins_dir,
                                                std::string_view url,
                                                const network::HttpClient& client,
                                                PluginInstallStaging& staging) {
  // Download, validation and staging run in this order; a failure in one leaves nothing staged.
  auto bytes = download_url_to_bytes(url, client);
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  return prepare_from_bytes(plugins_dir, std::move(*bytes), staging);
}

// ---------------------------------------------------------------------------
// latest.json

// Found by the JSON toolkit through argument-dependent lookup.
Status read_into(const json::Value& v, LatestManifest& out) {
  // The reader is built once, on first use, and then shared; C++ makes the initialisation of a
  // local static safe against concurrent first calls.
  static const json::RecordReader<LatestManifest> reader = [] {
    json::RecordReader<LatestManifest> r("LatestManifest");
    r.field("plugin_id", &LatestManifest::plugin_id)
        .field("version", &LatestManifest::version)
        .field("download_url", &LatestManifest::download_url)
        .field("sha256", &LatestManifest::sha256);
    return r;
  }();
  return reader.read(v, out);
}

InstallResult<LatestManifest> download_latest_json(const network::HttpClient& client,
                                                   std::string_view url) {
  if (auto ok = check_https(url); !ok) return tl::unexpected(std::move(ok).error());
  auto body = download_with_cap(client, url, kLatestJsonTimeout, kLatestJsonByteCap);
  if (!body) return tl::unexpected(std::move(body).error());
  // Tested before parsing, so bad encoding is reported as such and not as a JSON syntax error.
  if (!text::is_valid_utf8(*body))
    return tl::unexpected(latest_json_not_json("stream did not contain valid UTF-8"));
  auto record = json::read_text<LatestManifest>(*body);
  if (!record) return tl::unexpected(latest_json_not_json(record.error().message()));
  return std::move(*record);
}

// A field holding only white space counts as missing: "  " trims to empty text.
InstallResult<void> validate_latest_manifest_field(std::string_view key, std::string_view value) {
  if (text::trim(value).empty()) return tl::unexpected(latest_json_missing_field(key));
  return {};
}

InstallResult<ManifestPreview> prepare_from_latest_json(const network::HttpClient& client,
                                                        std::string_view url,
                                                        const std::filesystem::path& plugins_dir,
                                                        PluginInstallStaging& staging) {
  // Checks the cheap things first: the fields, then the digest's shape, and only then is the
  // package downloaded. The bytes must match the digest before they are opened as a zip, and the
  // manifest must agree with latest.json before anything is staged.
  auto latest = download_latest_json(client, url);
  if (!latest) return tl::unexpected(std::move(latest).error());
  for (const auto& [key, value] :
       {std::pair<std::string_view, const std::string&>{"plugin_id", latest->plugin_id},
        {"version", latest->version},
        {"download_url", latest->download_url},
        {"sha256", latest->sha256}}) {
    if (auto ok = validate_latest_manifest_field(key, value); !ok)
      return tl::unexpected(std::move(ok).error());
  }
  const std::string& digest = latest->sha256;
  // The shape is checked before the download, since a malformed digest could not match and would
  // cost a whole transfer. 64 hex characters are the 32 bytes of a SHA-256.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return tl::unexpected(
        latest_json_not_json(fmt::format("sha256 must be 64 hex characters, got '{}'", digest)));
  }
  auto bytes = download_url_to_bytes(latest->download_url, client);
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  const std::string actual = quillery::digest::sha256_hex(*bytes);
  // Compared without regard to ASCII case, so a digest written in capitals is accepted.
  if (!text::ascii_iequals(digest, actual))
    return tl::unexpected(checksum_mismatch(digest, actual));
  auto package = parse_manifest_from_body(*bytes, kEntryCap, kManifestByteCap);
  if (!package) return tl::unexpected(std::move(package).error());
  const manifest::Manifest& m = package->manifest;
  // The checksum shows only that the bytes are the announced ones. These two comparisons make sure
  // that the announced id and version are also what the package would install.
  if (m.id != latest->plugin_id)
    return tl::unexpected(latest_json_mismatch("plugin_id", latest->plugin_id, m.id));
  if (m.version != latest->version)
    return tl::unexpected(latest_json_mismatch("version", latest->version, m.version));
  const bool installed = exists_following_links(plugins_dir / m.id);
  // The bytes are moved away here. `m` stays usable because the parsed package holds its own data.
  auto token = staging.stash(std::move(*bytes));
  if (!token) return tl::unexpected(std::move(token).error());
  return build_preview(m, std::move(*token), installed);
}

// ---------------------------------------------------------------------------
// Confirmation

namespace {
// Matches one letter followed by a colon, as in "C:". Such a name is refused on this platform too.
bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 &&
         name[1] == ':';
}
}  // namespace

// Turns an entry name or a manifest path into a clean relative path, or gives nothing when it
// could lead out of the folder. "a//./b/" becomes "a/b", while "a/../b" is refused rather than
// resolved. A name of nothing but dots and slashes, such as "./", leaves no path and is refused
// too.
std::optional<std::string> sanitize_relative(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || has_drive_prefix(name)) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The `<=` lets the empty part after a trailing slash be visited and dropped; the last part sets
  // `start` to size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  // Dropping "." components may bring a drive prefix to the front ("./C:/x"):
  // the result obeys the rules the name had to, so cleaning it again gives
  // it back unchanged.
  if (out.empty() || has_drive_prefix(out)) return std::nullopt;
  return out;
}

namespace {

// Gives "<pid>-<nanos>", the ending shared by the hidden entries of an install. Process id 4242 at
// nanosecond 17 yields "4242-17".
std::string stamp(const PluginInstallStaging::Clock& clock) {
  return fmt::format("{}-{}", ::getpid(), clock.epoch_nanos());
}

// Copies one entry through an 8192-byte buffer, refusing the buffer that
// would take the extraction past its cap.
InstallResult<std::uint64_t> copy_capped(zip_file_t* entry, fs::File& out,
                                         std::uint64_t already_written) {
  // Counts the bytes that really come out of the decompressor; the sizes the zip declares play no
  // part. `already_written` carries the total of earlier entries, so the cap covers the whole
  // package and not one file.
  char buffer[8192];
  std::uint64_t copied = 0;
  while (true) {
    const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) return tl::unexpected(InstallError::io(zip_file_strerror(entry)));
    if (n == 0) return copied;
    // Tested before the write, so the cap is not passed on disk either. Hitting it exactly is
    // allowed.
    const std::uint64_t projected =
        saturating_add(saturating_add(already_written, copied), static_cast<std::uint64_t>(n));
    if (projected > kExtractByteCap)
      return tl::unexpected(extract_too_large(projected, kExtractByteCap));
    if (auto w = out.write_all(std::string_view(buffer, static_cast<std::size_t>(n))); !w)
      return tl::unexpected(io_from(w.error()));
    copied += static_cast<std::uint64_t>(n);
  }
}

// Leftovers of macOS archiving. "__MACOSX/" is matched at the archive root only, ".DS_Store" in
// whatever folder it lies.
bool skipped_entry(std::string_view name) {
  return name.starts_with("__MACOSX/") || name == ".DS_Store" || name.ends_with("/.DS_Store");
}

// Writes the entries in archive order and stops at the first failure, leaving what is already
// there for the caller to remove. Entries become folders or plain files only; a link stored in the
// zip is written as a file holding its target text.
InstallResult<void> extract_archive_into(zip_t* archive, const std::string& destination) {
  std::uint64_t written = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipFilePtr entry(zip_fopen_index(archive, index, 0));
    if (!entry) return tl::unexpected(zip_parse_error(zip_strerror(archive)));
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return tl::unexpected(zip_parse_error(zip_strerror(archive)));
    const std::string name = raw;
    // Skipped before the path check, so these entries neither fail the install nor count towards
    // the extraction cap.
    if (skipped_entry(name)) continue;
    auto relative = sanitize_relative(name);
    if (!relative) return tl::unexpected(InstallError::path_traversal(name));
    const std::string out_path = fs::join_path(destination, *relative);
    // A trailing slash is how a zip marks a folder. The raw name is tested, because
    // sanitize_relative has dropped the slash from the clean path.
    if (name.ends_with("/")) {
      if (auto made = fs::create_directories(out_path); !made)
        return tl::unexpected(io_from(made.error()));
      continue;
    }
    // Archives need not list a folder before its files, or at all, so the parent is created for
    // each file.
    if (auto made = fs::create_directories(fs::parent_path(out_path)); !made)
      return tl::unexpected(io_from(made.error()));
    // Two entries may clean to the same path, such as "a/b" and "a//b"; O_TRUNC lets the later one
    // replace the earlier without a leftover tail. O_NOFOLLOW refuses a link as the last part of
    // the path.
    auto file = fs::open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!file) return tl::unexpected(io_from(file.error()));
    auto copied = copy_capped(entry.get(), *file, written);
    if (!copied) return tl::unexpected(std::move(copied).error());
    if (auto closed = file->close(); !closed) return tl::unexpected(io_from(closed.error()));
    written = saturating_add(written, *copied);
  }
  return {};
}

// The steps between creating the staging folder and publishing it; the
// caller removes the folder when one fails.
InstallResult<void> fill_staging_folder(zip_t* archive, const std::string& staging_dir,
                                        const PackageManifest& package) {
  if (auto ok = extract_archive_into(archive, staging_dir); !ok) return ok;
  // A later entry such as "./manifest.json" may have replaced the manifest
  // that was validated: the installed one must be that very text.
  const std::string manifest_path = fs::join_path(staging_dir, "manifest.json");
  // lstat does not follow links, so only a regular file in the folder itself qualifies. A missing,
  // unreadable or oversized file leaves `text` empty and fails the comparison.
  auto staged = fs::lstat_path(manifest_path);
  std::optional<std::string> text;
  if (staged && S_ISREG(staged->st_mode)) {
    if (auto read = fs::read_file(manifest_path, kManifestByteCap)) text = std::move(*read);
  }
  if (!text || *text != package.text) {
    return tl::unexpected(InstallError::manifest_invalid(
        "extracted manifest.json differs from the validated manifest"));
  }
  const std::string& binary = package.manifest.binary;
  // The manifest's path goes through the same cleaning as the entry names, so "./bin/tool" finds
  // the file extracted as "bin/tool".
  auto relative = sanitize_relative(binary);
  if (!relative) return tl::unexpected(InstallError::path_traversal(binary));
  const std::string binary_path = fs::join_path(staging_dir, *relative);
  auto st = fs::lstat_path(binary_path);
  if (!st || !S_ISREG(st->st_mode)) return tl::unexpected(binary_missing(binary));
  auto file = fs::open_file(binary_path, O_RDONLY | O_NOFOLLOW);
  if (!file) return tl::unexpected(io_from(file.error()));
  if (auto meta = file->stat(); !meta) return tl::unexpected(io_from(meta.error()));
  // Files are extracted with mode 0644 and the zip's own permissions are not applied, so the
  // declared binary gets its execute bits here. The mode is set through the open descriptor, so it
  // applies to the file that was opened.
  if (auto mode = file->set_mode(0755); !mode) return tl::unexpected(io_from(mode.error()));
  return {};
}

// Does the confirmation on the opened package: read, extract, check, publish. The plugin folder is
// touched only by the closing rename steps, so a package that fails earlier leaves an existing
// installation as it was.
InstallResult<InstallReport> confirm_taken(const std::filesystem::path& plugins_dir_path,
                                           fs::File staged, bool allow_overwrite) {
  const std::string staged_path = staged.path();
  auto opened = open_staged_zip(std::move(staged));
  if (!opened) return tl::unexpected(std::move(opened).error());
  ZipPtr archive = std::move(*opened);
  // The manifest is read again from the staged file under the same caps, so what gets installed
  // does not rest on the earlier preview.
  auto package = read_package_manifest(archive.get(), kEntryCap, kManifestByteCap);
  if (!package) return tl::unexpected(std::move(package).error());
  const manifest::Manifest& m = package->manifest;

  const std::string plugins_dir = plugins_dir_path.string();
  const std::string plugin_dir = fs::join_path(plugins_dir, m.id);
  // Asked before extraction, so a refusal costs little. The package stays staged, and the page can
  // confirm the same token again with overwriting allowed.
  if (!allow_overwrite && exists_following_links(plugin_dir))
    return tl::unexpected(already_installed(m.id, plugin_dir));
  if (auto made = fs::create_directories(plugins_dir); !made)
    return tl::unexpected(io_from(made.error()));
  const PluginInstallStaging::Clock clock = PluginInstallStaging::system_clock();
  // Placed inside the plugins folder so that publishing is a rename within one directory. The
  // leading dot keeps a half-filled folder out of the plugin listing.
  const std::string staging_dir =
      fs::join_path(plugins_dir, std::string(kStagingPrefix) + stamp(clock));
  if (auto made = fs::create_directory(staging_dir); !made)
    return tl::unexpected(io_from(made.error()));

  if (auto filled = fill_staging_folder(archive.get(), staging_dir, *package); !filled) {
    (void)fs::remove_tree(staging_dir);
    return tl::unexpected(std::move(filled).error());
  }
  // "Exists now" looks at the entry itself, so a dangling link named like
  // the plugin is moved aside rather than written through.
  if (!fs::lstat_path(plugin_dir)) {
    // Fails if something took the name since the look above, instead of replacing it.
    if (auto moved = fs::rename_noreplace(staging_dir, plugin_dir); !moved) {
      (void)fs::remove_tree(staging_dir);
      return tl::unexpected(InstallError::io(
          fmt::format("rename staging→final failed: {}", moved.error().message())));
    }
  } else if (auto published =
                 publish_over_existing(staging_dir, plugin_dir, plugins_dir, m.id,
                                       [](const std::string& from, const std::string& to) {
                                         return fs::rename_noreplace(from, to);
                                       });
             !published) {
    // publish_over_existing has already removed the staging folder on its failure paths, so
    // nothing is left to clean up here.
    return tl::unexpected(std::move(published).error());
  }
  return InstallReport{m.id,
                       m.version,
                       m.display_name,
                       provider_ids_of(m),
                       allowed_hosts_of(m),
                       granted_hosts_of(m).plain_http,
                       static_header_names(http_fetch_of(m)),
                       plugin_dir};
}

}  // namespace

// Replaces an installation by two renames with a way back: marker, old folder to backup, new
// folder into place, then backup and marker removed. A crash between the renames leaves no plugin
// folder but a backup, which the start-up pass puts back. The renames come in as a parameter, so
// the caller decides how they are done.
InstallResult<void> publish_over_existing(const std::string& staging_dir,
                                          const std::string& plugin_dir,
                                          const std::string& plugins_dir,
                                          std::string_view plugin_id, const RenameFn& rename) {
  // Backup and marker share one stamp; that is how the start-up pass knows which backup a marker
  // speaks for.
  const std::string id_stamp =
      fmt::format("{}-{}", plugin_id, stamp(PluginInstallStaging::system_clock()));
  const std::string backup = fs::join_path(plugins_dir, std::string(kBackupPrefix) + id_stamp);
  // The marker goes to disk before anything moves: after a crash, the
  // start-up pass reads a plugin folder that is there beside it as the
  // published new version, and the backup as spare.
  const std::string marker = fs::join_path(plugins_dir, std::string(kReplacingPrefix) + id_stamp);
  if (auto marked = fs::write_new_file(marker, "", 0600, fs::Durability::Durable); !marked) {
    (void)fs::remove_tree(staging_dir);
    return tl::unexpected(InstallError::io(fmt::format("prepare replacement of `{}` failed: {}",
                                                       plugin_id, marked.error().message())));
  }
  // Nothing has moved if this fails: the old installation is still in place, so the staging folder
  // and the marker are simply dropped.
  if (auto moved = rename(plugin_dir, backup); !moved) {
    (void)fs::remove_tree(staging_dir);
    (void)fs::remove_file(marker);
    return tl::unexpected(InstallError::io(fmt::format(
        "backup rename existing→.uninstall-backup-* failed: {}", moved.error().message())));
  }
  if (auto placed = rename(staging_dir, plugin_dir); !placed) {
    // Tried at once, since the plugin has no folder at this moment. Its result is examined after
    // the cleanup, because the new version is given up either way.
    auto restored = rename(backup, plugin_dir);
    (void)fs::remove_tree(staging_dir);
    // Without the marker, a backup left by a failed restore is given back
    // at the next start only while no plugin folder is in its place.
    (void)fs::remove_file(marker);
    if (restored) {
      return tl::unexpected(InstallError::io(
          fmt::format("rename staging→final failed (existing install restored): {}",
                      placed.error().message())));
    }
    // Both renames failed, so the old installation now lies under the backup name. The message
    // spells out both paths because the user may have to move it by hand.
    return tl::unexpected(InstallError::io(fmt::format(
        "rename staging→final failed: {}; ALSO failed to restore backup ({}): manual recovery "
        "required — rename `{}` to `{}`",
        placed.error().message(), restored.error().message(), backup, plugin_dir)));
  }
  // The publication is on disk before the backup goes. A backup that cannot
  // be removed keeps its marker, so the next start-up removes it.
  (void)fs::sync_directory(plugins_dir);
  // The new version is already published, so trouble with the backup does not turn the install
  // into a failure. The marker goes after the backup: the reverse order would leave a backup that
  // no longer counts as spare.
  if (fs::remove_tree(backup)) (void)fs::remove_file(marker);
  return {};
}

InstallResult<InstallReport> confirm(const std::filesystem::path& plugins_dir,
                                     PluginInstallStaging& staging, std::string_view token,
                                     bool allow_overwrite) {
  // Extraction runs between take_for_confirm and finish_confirm without the staging's lock, so
  // other packages can be staged or cancelled meanwhile.
  auto staged = staging.take_for_confirm(token);
  if (!staged) return tl::unexpected(std::move(staged).error());
  auto report = confirm_taken(plugins_dir, std::move(*staged), allow_overwrite);
  // Called for success and failure alike; the flag decides whether the staged package is deleted
  // or kept for another attempt.
  staging.finish_confirm(token, report.has_value());
  return report;
}

// Removes the plugin's folder. An id without a folder is a success, so repeating an uninstall does
// no harm.
InstallResult<void> uninstall(const std::filesystem::path& plugins_dir,
                              std::string_view plugin_id) {
  if (auto ok = check_plugin_id(plugin_id); !ok) return ok;
  const std::string folder = fs::join_path(plugins_dir.string(), plugin_id);
  // A second guard behind the id rule: the folder to be deleted must lie directly in the plugins
  // folder.
  if (!fs::paths_equal(fs::parent_path(folder), plugins_dir.string()))
    return tl::unexpected(InstallError::path_traversal(plugin_id));
  // Only a folder that is not there makes the uninstall a success; any
  // other failure to look at it is reported rather than hidden.
  if (auto st = fs::lstat_path(folder); !st) {
    if (st.error().kind() == fs::ErrorKind::NotFound) return {};
    return tl::unexpected(io_from(st.error()));
  }
  // manifest.json goes last: a removal that fails half-way leaves a plugin
  // that is still listed and can be uninstalled again.
  if (auto removed = fs::remove_tree(folder, "manifest.json"); !removed)
    return tl::unexpected(io_from(removed.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// Null when no staging was shared in the application state; each command decides what to answer
// then.
std::shared_ptr<PluginInstallStaging> staging_of(const commands::AppHandle& app) {
  return app.try_state<PluginInstallStaging>();
}

commands::Reply install_error_reply(const InstallError& error) {
  return commands::Reply::message(error.message);
}

// The to_json overload is picked by the result type, so previews and install reports go through
// the same path.
template <typename T>
commands::Reply reply_of(const InstallResult<T>& result) {
  if (!result) return install_error_reply(result.error());
  return commands::Reply::value(to_json(*result));
}

// Built anew for each command, so it follows the settings stored at that moment.
Result<network::HttpClient> installer_client(const commands::AppHandle& app) {
  auto store = commands::require_settings_store(app);
  if (!store) return tl::unexpected(std::move(store).error());
  auto fail = [](const Error& e) {
    return make_error(fmt::format("build http client: {}", e.message()));
  };
  auto builder = network::provider_client_builder_from_store(kPackageTimeout, store->get());
  if (!builder) return fail(builder.error());
  // download_with_cap has to see the 3xx answers itself; a client that followed them would skip
  // the https test and the redirect cap.
  builder->redirects(network::RedirectPolicy::none());
#ifdef QUILLERY_AUTOMATION
  // Automation builds only: the end-to-end suite's own certificate authority.
  if (const char* ca = std::getenv("QUILLERY_TEST_EXTRA_CA_FILE"); ca != nullptr && *ca != '\0')
    builder->add_ca_file_for_testing(ca);
#endif
  auto client = builder->build();
  if (!client) return fail(client.error());
  return std::move(*client);
}

using PrepareFn = std::function<InstallResult<ManifestPreview>(
    const std::filesystem::path& plugins_dir, PluginInstallStaging& staging,
    const commands::AppHandle& app, const commands::Args& args)>;

// The shared preamble of the prepare commands: data directory, then the
// command's own preparation against the shared staging.
commands::CommandFn prepare_command(PrepareFn prepare) {
  // The preparation may throw std::runtime_error for a bad argument or a client that cannot be
  // built; this is where it becomes a reply. Data directory and staging are checked first, so
  // their errors win over a missing argument.
  return [prepare = std::move(prepare)](commands::AppHandle& app, const commands::Args& args) {
    auto data_dir = commands::require_app_data_dir(app);
    if (!data_dir) return commands::error_reply(data_dir.error());
    auto staging = staging_of(app);
    if (!staging) return commands::Reply::message("install staging unavailable");
    try {
      return reply_of(prepare(*data_dir / "plugins", *staging, app, args));
    } catch (const std::runtime_error& e) {
      return commands::Reply::message(e.what());
    }
  };
}

// Reads a text argument or throws its message (caught in prepare_command).
std::string text_arg(const commands::Args& args, std::string_view key) {
  auto value = args.required<std::string>(key);
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}

// Like text_arg, this may be used only inside a preparation run by prepare_command, which catches
// the exception.
network::HttpClient client_or_throw(const commands::AppHandle& app) {
  auto client = installer_client(app);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

commands::Reply confirm_command(commands::AppHandle& app, const commands::Args& args) {
  auto token = args.required<std::string>("token");
  if (!token) return commands::error_reply(token.error());
  auto overwrite = args.optional<bool>("allowOverwrite");
  if (!overwrite) return commands::error_reply(overwrite.error());
  auto data_dir = commands::require_app_data_dir(app);
  if (!data_dir) return commands::error_reply(data_dir.error());
  auto staging = staging_of(app);
  // Without a staging object no token can be known, so the answer is the same as for an expired
  // one.
  if (!staging) return install_error_reply(unknown_token());
  // An absent allowOverwrite means false: replacing an installed plugin has to be asked for.
  return reply_of(confirm(*data_dir / "plugins", *staging, *token, overwrite->value_or(false)));
}

commands::Reply cancel_command(commands::AppHandle& app, const commands::Args& args) {
  auto token = args.required<std::string>("token");
  if (!token) return commands::error_reply(token.error());
  // An unknown or expired token is no error: cancelling has nothing left to do, and the reply is
  // null as for a real cancel.
  if (auto staging = staging_of(app)) cancel(*staging, *token);
  return commands::Reply::value(nullptr);
}

commands::Reply uninstall_command(commands::AppHandle& app, const commands::Args& args) {
  auto id = args.required<std::string>("pluginId");
  if (!id) return commands::error_reply(id.error());
  auto data_dir = commands::require_app_data_dir(app);
  if (!data_dir) return commands::error_reply(data_dir.error());
  auto removed = uninstall(*data_dir / "plugins", *id);
  if (!removed) return install_error_reply(removed.error());
  return commands::Reply::value(nullptr);
}

}  // namespace

// Of these commands, only confirm and uninstall set changes_files, as they alone write to the
// plugins folder. The prepare commands and cancel touch just the staged packages in the temporary
// folder.
void register_install_commands(commands::Registry& registry) {
  using commands::Command;
  using commands::Mode;
  registry.add(Command{
      .name = "prepare_plugin_install_from_file",
      .mode = Mode::Async,
      .run = prepare_command([](const std::filesystem::path& plugins, PluginInstallStaging& staging,
                                const commands::AppHandle&, const commands::Args& args) {
        return prepare_from_file(plugins, text_arg(args, "filePath"), staging);
      })});
  registry.add(Command{
      .name = "prepare_plugin_install_from_url",
      .mode = Mode::Async,
      .run = prepare_command([](const std::filesystem::path& plugins, PluginInstallStaging& staging,
                                const commands::AppHandle& app, const commands::Args& args) {
        // The argument is read before the client is built, so a missing URL is reported ahead of a
        // client problem.
        const std::string url = text_arg(args, "url");
        return prepare_from_url(plugins, url, client_or_throw(app), staging);
      })});
  registry.add(Command{
      .name = "prepare_plugin_install_from_latest_json",
      .mode = Mode::Async,
      .run = prepare_command([](const std::filesystem::path& plugins, PluginInstallStaging& staging,
                                const commands::AppHandle& app, const commands::Args& args) {
        const std::string url = text_arg(args, "latestJsonUrl");
        return prepare_from_latest_json(client_or_throw(app), url, plugins, staging);
      })});
  registry.add(
      Command{.name = "cancel_plugin_install", .mode = Mode::Async, .run = &cancel_command});
  registry.add(Command{.name = "confirm_plugin_install",
                       .mode = Mode::Async,
                       .run = &confirm_command,
                       .changes_files = true});
  registry.add(Command{.name = "uninstall_plugin",
                       .mode = Mode::Async,
                       .run = &uninstall_command,
                       .changes_files = true});
}

// One staging object serves all the install commands; a token from a prepare command is found by
// confirm or cancel because they look in this same instance. It must be shared before the commands
// run.
void share_install_staging(commands::AppHandle& app) {
  app.manage(std::make_shared<PluginInstallStaging>());
}

}  // namespace quillery::plugin::install
