// The interface of every metadata source, built-in or plugin-backed, and the
// HTTP fetch through which providers issue their GET requests.
//
// Operations that talk to a service or a plugin are plain blocking calls that
// return either their result or a ProviderError; callers run them on worker
// threads and impose their own time-outs. A provider is created once and
// shared (std::shared_ptr) by every command for the life of the process, so
// its operations are called from several threads at once: every operation is
// const, and an implementation guards whatever mutable state it keeps with its
// own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin-api/profile/sidecar.h"
#include "plugin-api/provider/layout_intent.h"
#include "plugin-api/types/candidate.h"
#include "plugin-api/types/media.h"
#include "plugin-api/types/provider_error.h"

namespace quillery::plugin_api::provider {

// Header pairs (name, value) added to a request.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The content of a rendered NFO file.
using Bytes = std::vector<std::uint8_t>;

// The answer to one GET. An answer of any status is a successful fetch;
// judging the status is the caller's task.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;

  bool operator==(const HttpResponse&) const = default;
};

// One operation: GET `url` with the extra headers. Failures of the exchange
// itself (no answer, time-out, unreadable body) are ProviderError values.
class HttpFetch {
 public:
  virtual ~HttpFetch() = default;
  [[nodiscard]] virtual ProviderResult<HttpResponse> get(std::string_view url,
                                                         const HeaderList& headers) const = 0;
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;

  // Unique among the registered providers ("tmdb", "omdb", "tvmaze", or a
  // plugin provider's declared id). The text lives as long as the provider.
  virtual std::string_view id() const = 0;
  // The name the page shows.
  virtual std::string_view display_name() const = 0;
  // Whether this provider is a suitable one for the query.
  virtual bool matches_query(const DetectedQuery& query) const = 0;
  // Media kind ids, e.g. "movie" and "tv_episode".
  virtual std::vector<std::string> supported_kinds() const = 0;
  // The id kinds that lookup_by_id serves.
  virtual std::vector<ExternalIdKind> supported_external_ids() const = 0;

  // Default: fails with UnsupportedIdKind "this provider does not support
  // by-id lookup".
  [[nodiscard]] virtual ProviderResult<Candidate> lookup_by_id(
      const IdLookupRequest& request) const;
  [[nodiscard]] virtual ProviderResult<std::vector<Candidate>> search(
      const DetectedQuery& query) const = 0;
  // Default: the first result of search(); an empty list fails with NotFound
  // "no results", a failure of search() is returned unchanged.
  [[nodiscard]] virtual ProviderResult<Candidate> lookup(const DetectedQuery& query) const;
  // The same match with more fields filled. Default: the candidate unchanged.
  [[nodiscard]] virtual ProviderResult<Candidate> enrich(Candidate candidate) const;

  // Whether the core may fetch this image URL on the provider's behalf.
  virtual bool accepts_image_url(std::string_view url) const = 0;
  // Extra headers for every image request made for this provider.
  // Default: none.
  virtual HeaderList image_request_headers() const;

  // The in-process layout of one item under `out_root`. Only asked of a
  // provider whose supports_in_process_apply() is true.
  virtual naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                             const std::vector<std::string>& src_paths,
                                             const Candidate& candidate) const = 0;
  // True: apply lays the files out in-process from naming_template(). False:
  // the provider answers make_layout_intent() and renders its NFO files with
  // make_nfo_with_context(). Default: true.
  virtual bool supports_in_process_apply() const;

  // Default: fails with Other, naming the provider.
  [[nodiscard]] virtual ProviderResult<protocol::LayoutIntent> make_layout_intent(
      const Candidate& candidate, const std::vector<std::string>& src_paths,
      const std::filesystem::path& out_root) const;
  // Default: fails with Other, naming the provider. The core reaches it only
  // through the default make_nfo_with_context().
  [[nodiscard]] virtual ProviderResult<Bytes> make_nfo(const Candidate& candidate,
                                                       naming::SidecarKind kind) const;
  // Default: ignores the context and answers with make_nfo().
  [[nodiscard]] virtual ProviderResult<Bytes> make_nfo_with_context(
      const Candidate& candidate, naming::SidecarKind kind,
      const std::optional<protocol::FinalSidecarContext>& context) const;
};

using SharedProvider = std::shared_ptr<const MetadataProvider>;
using SharedHttpFetch = std::shared_ptr<const HttpFetch>;

}  // namespace quillery::plugin_api::provider
