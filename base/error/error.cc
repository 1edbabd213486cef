/*
 * Joins an error's phrases, reading them backwards because the innermost is stored first.
 */
#include "base/error/error.h"

namespace quillery {

std::string Error::chain() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_;
  return out;
}

}  // namespace quillery
