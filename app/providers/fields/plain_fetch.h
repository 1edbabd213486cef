// An HttpFetch straight over the application's HTTP client: one GET per call,
// through a client built from the stored proxy choice at that moment, no
// spacing between requests and redirects followed as the client does.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "app/settings/settings_store.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers {

class PlainHttpFetch final : public plugin_api::provider::HttpFetch {
 public:
  // `store` may be null (no data directory): the system proxy is used.
  PlainHttpFetch(std::shared_ptr<settings::SettingsStore> store, std::chrono::milliseconds timeout);

  // A time-out fails with NetworkTimeout, any other failure of the exchange
  // with Other; both carry the client's one-line text with the values of
  // "apikey" and "api_key" query parameters replaced by "***".
  plugin_api::ProviderResult<plugin_api::provider::HttpResponse> get(
      std::string_view url, const plugin_api::provider::HeaderList& headers) const override;

 private:
  std::shared_ptr<settings::SettingsStore> store_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quillery::providers
