// The common shape of a built-in provider that talks to one web service
// through the fetcher it is given (in the app, the service's rate-limited
// fetcher, shared by every task): the service's address, that fetcher, and
// the one rule about images that follows from the address — a picture URL is
// accepted only on the service's image origin (its scheme, host and port). Each provider derives from
// ServiceProvider with its own address type and declares only its identity,
// its requests and its naming.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/net/urls/urls.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers::http {

// Where a service lives: the base URL its requests start with (each provider
// says whether it ends in "/") and the origin its image URLs must be on
// ("https://image.tmdb.org", or the configured test endpoint), with any
// further origins the service's records are known to name.
struct ServiceAddress {
  std::string api_base;
  std::string image_origin;
  std::vector<std::string> other_image_origins = {};

  // Every origin an image URL may be on.
  std::vector<std::string> image_origins() const {
    std::vector<std::string> origins = {image_origin};
    origins.insert(origins.end(), other_image_origins.begin(), other_image_origins.end());
    return origins;
  }
};

// `Service` is the provider's address type (a ServiceAddress, perhaps with
// a way to read it from the configured endpoints).
template <typename Service>
class ServiceProvider : public plugin_api::provider::MetadataProvider {
 public:
  bool accepts_image_url(std::string_view url) const override {
    return urls::on_image_origin(url, service_.image_origins());
  }

 protected:
  ServiceProvider(plugin_api::provider::SharedHttpFetch fetcher, Service service)
      : fetcher_(std::move(fetcher)), service_(std::move(service)) {}

  plugin_api::provider::SharedHttpFetch fetcher_;
  Service service_;
};

}  // namespace quillery::providers::http
