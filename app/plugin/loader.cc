/*
 * Starts plugins from their folders and hands back entries with a live connection. For one folder
 * the manifest is read and parsed, the binary checked, the capability router and environment
 * built, the child spawned and the describe handshake run; the first failing step ends the load
 * with a text. The scan of the plugins folder logs that text and goes on to the next folder. The
 * connection ends up in a shared slot, which is how later users reach the child.
 */
#include "app/plugin/loader.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include "app/plugin/capabilities.h"
#include "app/plugin/install.h"
#include "app/core/settings/network_proxy.h"
#include "app/core/settings/settings.h"
#include "base/log/log.h"

namespace quillery::plugin::loader {

// The level is pasted after `Level::`, so callers write a bare `Info` or `Warn`.
#define LOADER_LOG(level, ...) LOG_TARGET(::quillery::log::Level::level, kLogTarget, __VA_ARGS__)

namespace stdfs = std::filesystem;

namespace {

struct DescribeReply {
  // Starts at 0, which differs from the supported version 1, so a reply that leaves it unset
  // cannot pass the handshake.
  std::uint32_t schema_version = 0;
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::vector<std::string> kinds;
};

// The reader is built once, on first use. In the array form values are matched by position, so the
// order of the field calls is part of the format: `[1, "minimal", "Minimal", ["sample_kind"]]`
// fills schema_version, id, display_name and kinds. Moving a call would change what such a reply
// means.
[[nodiscard]] Status read_into(const json::Value& v, DescribeReply& out) {
  static const auto reader = [] {
    json::RecordReader<DescribeReply> r("DescribeReply", /*array_form=*/true);
    r.field("schema_version", &DescribeReply::schema_version)
        .field("id", &DescribeReply::id, json::Presence::Defaulted)
        .field("display_name", &DescribeReply::display_name, json::Presence::Defaulted)
        .field("kinds", &DescribeReply::kinds, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

// Paths in the loader's own log lines: quoted and escaped.
std::string quoted(const stdfs::path& path) { return fmt::format("{:?}", path.string()); }

}  // namespace

tl::expected<connection::EnvPairs, std::string> plugin_network_proxy_env(
    const settings::SettingsStore& store) {
  // A settings file that cannot be loaded is an error here, not a fallback to a default, so the
  // plugin is not started with a guessed proxy mode.
  auto loaded = settings::load_settings(store.app_data_dir());
  if (!loaded) return tl::unexpected("read network proxy settings: " + loaded.error().message());
  const network::NetworkProxySettings& proxy = loaded->network_proxy;
  connection::EnvPairs pairs;
  pairs.emplace_back("QUILLERY_NETWORK_PROXY_MODE", std::string(network::mode_name(proxy.mode)));
  if (proxy.mode == network::NetworkProxySettings::Mode::Custom) {
    // A hand-edited proxy that the host's own clients refuse is refused for
    // the plugin too, rather than letting it bypass the proxy the user set.
    if (auto valid = network::validate_stored_proxy(proxy); !valid) {
      return tl::unexpected("read network proxy settings: " + valid.error().message());
    }
    pairs.emplace_back("QUILLERY_NETWORK_PROXY_URL", proxy.url);
  }
  return pairs;
}

// The result has two layers. The outer error means no answer came, for instance after a time-out;
// the inner one is an error reply, with a code and a message.
tl::expected<void, std::string> do_describe_handshake(connection::PluginConnection& connection,
                                                      std::chrono::milliseconds timeout) {
  auto sent = connection.send_request_with_timeout("describe", json::Value::object(), timeout);
  if (!sent) return tl::unexpected("describe send failed: " + sent.error().display());
  if (!sent->has_value()) {
    // The plugin's own text, bounded: the failure is logged and shown.
    return tl::unexpected(fmt::format("describe rejected: code {} message {}", sent->error().code,
                                      connection::clip_plugin_text(sent->error().message)));
  }
  DescribeReply reply;
  // The first star opens the outer result and the second the inner one, leaving the JSON reply.
  // Both were checked above.
  if (auto status = read_into(**sent, reply); !status) {
    return tl::unexpected(
        connection::clip_plugin_text("describe reply parse: " + status.error().message()));
  }
  // The versions must be equal, so a plugin reporting 2 is refused as firmly as one reporting 0.
  if (reply.schema_version != kSupportedSchemaVersion) {
    return tl::unexpected(
        fmt::format("schema_version mismatch: plugin reports {}, host supports {}",
                    reply.schema_version, kSupportedSchemaVersion));
  }
  return {};
}

namespace {

// The steps that need no process come first, so a bad manifest or binary is reported before a
// child exists. The texts built here may be long; load_one shortens them.
tl::expected<LoadedPlugin, std::string> load_one_unclipped(
    const stdfs::path& directory, const std::shared_ptr<settings::SettingsStore>& store,
    const LoaderOptions& options) {
  const stdfs::path manifest_path = directory / "manifest.json";
  auto text = install::read_manifest_file(manifest_path);
  if (!text) {
    const std::string& message = text.error().message();
    // `rfind` at position 0 is a prefix test. A message that already starts with `read ` is passed
    // on as it is, so the prefix does not appear twice.
    if (message.rfind("read ", 0) == 0) return tl::unexpected(message);
    return tl::unexpected(fmt::format("read {}: {}", manifest_path.string(), message));
  }
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) {
    return tl::unexpected(
        fmt::format("parse {}: {}", manifest_path.string(), parsed.error().message));
  }
  manifest::Manifest manifest = std::move(*parsed);

  const stdfs::path binary = directory / manifest.binary;
  std::error_code ec;
  // `status` follows symbolic links, so the binary may be a link to a regular file. A missing file
  // is reported through `ec` with the system's text; a folder gives no error and is caught by the
  // type check below.
  const stdfs::file_status status = stdfs::status(binary, ec);
  if (ec)
    return tl::unexpected(fmt::format("declared binary {}: {}", binary.string(), ec.message()));
  if (!stdfs::is_regular_file(status)) {
    return tl::unexpected(fmt::format("declared binary {} is not a regular file", binary.string()));
  }

  auto built = capabilities::CapabilityRouter::from_manifest_with_store(manifest, store);
  if (!built) return tl::unexpected("host capabilities: " + built.error().message());
  std::shared_ptr<connection::CapabilityRouter> router = std::move(*built);

  connection::EnvPairs env;
  // Without a store there is no proxy setting to read, and `env` stays empty.
  if (store) {
    auto pairs = plugin_network_proxy_env(*store);
    if (!pairs) return tl::unexpected(pairs.error());
    env = std::move(*pairs);
  }

  auto spawned = connection::PluginConnection::spawn(manifest.id, binary, manifest.args, env,
                                                     directory, router, options.connection);
  if (!spawned) return tl::unexpected("spawn: " + spawned.error().display());
  std::shared_ptr<connection::PluginConnection> conn = std::move(*spawned);

  if (auto described = do_describe_handshake(*conn, options.describe_timeout); !described) {
    return tl::unexpected(described.error());  // dropping the connection stops the child
  }

  // The slot holds a mutex and so can be neither copied nor moved; sharing it by pointer lets the
  // entry be moved and copied while its holders keep seeing the same connection.
  auto slot = std::make_shared<ConnectionSlot>();
  slot->connection = std::move(conn);
  // The manifest is moved only here because the router and the spawn above still read it.
  return LoadedPlugin{PluginManagerEntry{std::move(manifest), directory, std::move(router), store,
                                         std::move(slot)}};
}

}  // namespace

tl::expected<LoadedPlugin, std::string> load_one(
    const stdfs::path& directory, const std::shared_ptr<settings::SettingsStore>& store,
    const LoaderOptions& options) {
  auto loaded = load_one_unclipped(directory, store, options);
  // A failure can carry the plugin's own text (its manifest, its describe
  // reply): bounded before it is logged or shown.
  if (!loaded) return tl::unexpected(connection::clip_plugin_text(loaded.error()));
  return loaded;
}

std::vector<LoadedPlugin> init(const stdfs::path& app_data_dir,
                               const std::shared_ptr<settings::SettingsStore>& store,
                               const LoaderOptions& options) {
  std::vector<LoadedPlugin> loaded;
  const stdfs::path plugins_dir = app_data_dir / "plugins";
  std::error_code ec;
  (void)stdfs::status(plugins_dir, ec);
  // A regular file named `plugins` gets past this test and fails at the iterator below, which logs
  // a warning instead.
  if (ec || !stdfs::exists(plugins_dir, ec)) {
    LOADER_LOG(Info, "plugin directory {} not present; nothing to load", quoted(plugins_dir));
    return loaded;
  }
  stdfs::directory_iterator it(plugins_dir, ec);
  if (ec) {
    LOADER_LOG(Warn, "failed to read plugin dir {}: {}", quoted(plugins_dir), ec.message());
    return loaded;
  }
  for (; it != stdfs::directory_iterator();) {
    const stdfs::path directory = it->path();
    // Hidden folders are an install's staging copy or the backup of a
    // replaced plugin: never a plugin to start (a backup would run the old
    // version beside the new one).
    const bool hidden = directory.filename().string().starts_with('.');
    std::error_code type_ec;
    // `hidden` is tested first, so no status call is made for those entries. Links are followed,
    // so a link to a plugin folder counts as a folder, while loose files are skipped without a log
    // line.
    const bool is_dir =
        !hidden && stdfs::is_directory(stdfs::status(directory, type_ec)) && !type_ec;
    if (is_dir) {
      auto plugin = load_one(directory, store, options);
      if (plugin) {
        loaded.push_back(std::move(*plugin));
      } else {
        LOADER_LOG(Warn, "plugin {} failed to load: {}", quoted(directory), plugin.error());
      }
    }
    // The loop is written out so that it can use `increment` with an error code; the `++` of a
    // range-for would throw. A read error ends the scan but keeps the plugins loaded so far.
    it.increment(ec);
    if (ec) {
      LOADER_LOG(Warn, "plugin dir read error: {}", ec.message());
      break;
    }
  }
  return loaded;
}

}  // namespace quillery::plugin::loader
