/*
 * Turns a failed plugin request into message text and then into a ProviderError. Both forms share
 * display(), which calls duration_text only for a time-out.
 */
#include "plugin-api/provider/connection_error.h"

#include <fmt/format.h>

namespace quillery::plugin_api::provider {

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms > -1000 && ms < 1000) return fmt::format("{}ms", ms);
  // Multiples of 1000 have returned above, so the trimming meets a nonzero digit before it reaches
  // the point: 1250 gives "1.250", then "1.25s".
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::Spawn:
      return "plugin spawn failed: " + detail;
    case Kind::Closed:
      return "plugin connection closed before response arrived";
    case Kind::FrameTooLarge:
      return "frame too large: " + detail;
    case Kind::Timeout:
      return "plugin did not respond within " + duration_text(timeout);
  }
  // Only a kind outside the enumeration gets here.
  return "plugin connection closed before response arrived";
}

ProviderError to_provider_error(const ConnectionError& error) {
  if (error.kind == ConnectionError::Kind::Timeout) {
    return ProviderError::network_timeout(error.display());
  }
  return ProviderError::other("plugin connection: " + error.display());
}

}  // namespace quillery::plugin_api::provider
