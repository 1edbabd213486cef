// The failure of one request over a plugin connection, and how it becomes the
// provider error that the plugin's provider operations report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "plugin-api/types/provider_error.h"

namespace quillery::plugin_api::provider {

struct ConnectionError {
  enum class Kind : std::uint8_t {
    Spawn,          // detail: what failed while starting the process
    Closed,         // the connection ended before the reply arrived
    FrameTooLarge,  // detail: the frame codec's text
    Timeout,        // timeout: how long the host waited
  };

  Kind kind = Kind::Closed;
  std::string detail;
  std::chrono::milliseconds timeout{0};

  static ConnectionError spawn(std::string detail) { return {Kind::Spawn, std::move(detail), {}}; }
  static ConnectionError closed() { return {Kind::Closed, {}, {}}; }
  static ConnectionError frame_too_large(std::string detail) {
    return {Kind::FrameTooLarge, std::move(detail), {}};
  }
  static ConnectionError timed_out(std::chrono::milliseconds waited) {
    return {Kind::Timeout, {}, waited};
  }

  // "plugin spawn failed: {}", "plugin connection closed before response
  // arrived", "frame too large: {}", "plugin did not respond within 5s".
  std::string display() const;

  bool operator==(const ConnectionError&) const = default;
};

// How a duration reads in messages: whole seconds as "5s", shorter spans as
// "250ms", anything else as fractional seconds ("1.5s").
std::string duration_text(std::chrono::milliseconds duration);

// A reply time-out becomes NetworkTimeout with the connection error's text;
// every other failure becomes Other with "plugin connection: {text}".
ProviderError to_provider_error(const ConnectionError& error);

}  // namespace quillery::plugin_api::provider
