#include "app/library/part.h"

#include <cstdlib>

namespace quillery::library {

const regex::Regex& PART_RE() {
  static const regex::Regex compiled = [] {
    // Any Unicode decimal digit, not only 0-9 (RE2's \d is ASCII only).
    auto re = regex::Regex::compile(R"((?i)part(\p{Nd}+))");
    // A fixed pattern: failing to compile it is a programming error.
    if (!re) std::abort();
    return *std::move(re);
  }();
  return compiled;
}

std::optional<std::string_view> part_number(std::string_view path) {
  std::optional<regex::Match> match = PART_RE().find(path);
  if (!match) return std::nullopt;
  return match->group(1);
}

}  // namespace quillery::library
