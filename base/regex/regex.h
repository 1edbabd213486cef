// Regular expressions over RE2: linear-time matching, safe for patterns that
// plugins supply. The dialect is RE2's, which reads the patterns this system
// uses: `(?P<name>...)` named groups, `(?i)` and other inline flags, `\p{Nd}`
// for Unicode digits (`\d` is ASCII only). Text is UTF-8.
//
// A compiled Regex is immutable and cheap to copy: copies share one compiled
// program (std::shared_ptr<const RE2>), which any number of threads may use
// at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quillery::regex {

struct CompileOptions {
  // Matches letters regardless of case, as a leading "(?i)" would.
  bool case_insensitive = false;
};

namespace detail {
struct Compiled;
}

// One match: group 0 is the whole match, groups 1.. the capturing groups in
// the order of their opening parentheses. A group that took no part in the
// match is none. The views point into the searched text, which must outlive
// the Match.
class Match {
 public:
  // The number of groups including group 0.
  std::size_t size() const { return groups_.size(); }
  // The text of group `index`; none for a group that did not participate or
  // an index out of range.
  std::optional<std::string_view> group(std::size_t index) const;
  // The text of the named group; none when it did not participate or the
  // pattern has no group of that name.
  std::optional<std::string_view> group(std::string_view name) const;
  // The whole match.
  std::string_view str() const { return *groups_[0]; }
  // Byte offsets of the whole match in the searched text.
  std::size_t start() const { return start_; }
  std::size_t end() const { return start_ + groups_[0]->size(); }
  // Byte offset of group `index` in the searched text; none as for group().
  std::optional<std::size_t> group_start(std::size_t index) const;

 private:
  friend class Regex;
  std::shared_ptr<const detail::Compiled> compiled_;
  std::string_view text_;
  std::size_t start_ = 0;
  std::vector<std::optional<std::string_view>> groups_;
};

class Regex {
 public:
  // Compiles `pattern`. A pattern RE2 refuses (bad syntax, a program over
  // the memory budget) fails with RE2's error text, e.g. "missing ): (a";
  // nothing is logged.
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, CompileOptions options = {});

  // The pattern as given to compile().
  const std::string& pattern() const;
  // The number of capturing groups (group 0 not counted).
  std::size_t group_count() const;
  // The index of the named group, none when there is no such name.
  std::optional<std::size_t> group_index(std::string_view name) const;
  // The name of each group by index (index 0 and unnamed groups: "").
  const std::vector<std::string>& group_names() const;

  // True when the pattern matches somewhere in `text`.
  bool is_match(std::string_view text) const;
  // True when the pattern matches the whole of `text`.
  bool full_match(std::string_view text) const;

  // The leftmost-first match starting at or after byte `offset` (anchors and
  // word boundaries still see the text before `offset`); none when there is
  // none or `offset` is past the end.
  std::optional<Match> find(std::string_view text, std::size_t offset = 0) const;
  // The whole-text match with its groups, none when the text does not match
  // as a whole.
  std::optional<Match> full_captures(std::string_view text) const;

  // Every successive non-overlapping match, left to right. An empty match
  // directly after the end of the previous match is skipped, and the search
  // then moves on by one character (so "a*" over "baaab" finds "", "aaa", "").
  std::vector<Match> find_all(std::string_view text) const;

  // Replaces every match (as find_all finds them) with what `replacement`
  // returns for it.
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const Match&)>& replacement) const;
  // Replaces every match with `replacement_template`, in which "$1" or
  // "${1}" stands for a group by number, "$name" or "${name}" for a group by
  // name, and "$$" for a literal "$". "$name" takes the longest run of
  // letters, digits and '_' after the '$' (write "${1}a" for group 1 then
  // "a"). A group that did not participate or does not exist gives "".
  std::string replace_all(std::string_view text, std::string_view replacement_template) const;
  // Expands `replacement_template` (syntax as above) for one match.
  std::string expand(const Match& match, std::string_view replacement_template) const;

 private:
  explicit Regex(std::shared_ptr<const detail::Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  std::optional<Match> search(std::string_view text, std::size_t offset, bool anchor_both) const;

  std::shared_ptr<const detail::Compiled> compiled_;
};

// Quotes `text` so that it matches itself literally.
std::string escape(std::string_view text);

}  // namespace quillery::regex
