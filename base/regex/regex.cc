/*
 * Wraps RE2 so that matches carry their groups by index and by name. compile() builds one Compiled
 * object with the RE2 program and its name tables; a Regex and its matches share it, so a Match
 * can still look up names after its Regex is gone. find(), full_captures() and find_all() go
 * through search(), which turns RE2's pieces into a Match. replace_all() runs over the result of
 * find_all(), and its template form calls expand() for each match.
 */
#include "base/regex/regex.h"

#include <map>

#include <re2/re2.h>

namespace quillery::regex {
namespace detail {

struct Compiled {
  Compiled(const std::string& pattern, const RE2::Options& options)
      : re(pattern, options), source(pattern) {}

  RE2 re;
  std::string source;
  std::vector<std::string> names;  // by group index; "" for index 0 and unnamed groups
  std::map<std::string, std::size_t, std::less<>> index_by_name;
};

}  // namespace detail

namespace {

// The offset of the character after the one starting at `pos` (UTF-8).
std::size_t next_char(std::string_view text, std::size_t pos) {
  // The first byte is stepped over unconditionally, so from text.size() this gives size() + 1, the
  // value that ends the loop in find_all(). From a two-byte character at 3 it gives 5.
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---------------------------------------------------------------------------
// Match

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  return groups_[index];
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  auto it = compiled_->index_by_name.find(name);
  if (it == compiled_->index_by_name.end()) return std::nullopt;
  return group(it->second);
}

std::optional<std::size_t> Match::group_start(std::size_t index) const {
  std::optional<std::string_view> g = group(index);
  if (!g) return std::nullopt;
  // Group views point into text_, so the pointer difference is the byte offset: for "42" captured
  // in "key=42" it is 4.
  return static_cast<std::size_t>(g->data() - text_.data());
}

// ---------------------------------------------------------------------------
// Regex

Result<Regex> Regex::compile(std::string_view pattern, CompileOptions options) {
  RE2::Options re_options;
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(!options.case_insensitive);
  // Built in place because an RE2 object can be neither copied nor moved. It stays mutable here
  // until the name tables are filled; the Regex then holds it as const.
  auto compiled = std::make_shared<detail::Compiled>(std::string(pattern), re_options);
  if (!compiled->re.ok()) return make_error(compiled->re.error());

  const int groups = compiled->re.NumberOfCapturingGroups();
  // One slot more than the capturing groups, for group 0: "(a)(?P<n>b)" gives "", "", "n".
  // group_count() and search() rely on this size.
  compiled->names.assign(static_cast<std::size_t>(groups) + 1, std::string());
  for (const auto& [index, name] : compiled->re.CapturingGroupNames()) {
    compiled->names[static_cast<std::size_t>(index)] = name;
    // This RE2 accepts a name given twice; a name must find one group.
    if (!compiled->index_by_name.emplace(name, static_cast<std::size_t>(index)).second)
      return make_error("duplicate capture group name: " + name);
  }
  return Regex(std::move(compiled));
}

const std::string& Regex::pattern() const { return compiled_->source; }

std::size_t Regex::group_count() const { return compiled_->names.size() - 1; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  auto it = compiled_->index_by_name.find(name);
  if (it == compiled_->index_by_name.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& Regex::group_names() const { return compiled_->names; }

bool Regex::is_match(std::string_view text) const {
  // Asking for zero submatches spares RE2 the work of locating the match.
  return compiled_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                             RE2::UNANCHORED, nullptr, 0);
}

bool Regex::full_match(std::string_view text) const {
  return compiled_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                             RE2::ANCHOR_BOTH, nullptr, 0);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t offset,
                                   bool anchor_both) const {
  if (offset > text.size()) return std::nullopt;
  const std::size_t n = compiled_->names.size();
  std::vector<re2::StringPiece> pieces(n);
  if (!compiled_->re.Match(re2::StringPiece(text.data(), text.size()), offset, text.size(),
                           anchor_both ? RE2::ANCHOR_BOTH : RE2::UNANCHORED, pieces.data(),
                           static_cast<int>(n))) {
    return std::nullopt;
  }
  Match match;
  match.compiled_ = compiled_;
  match.text_ = text;
  match.groups_.reserve(n);
  for (const re2::StringPiece& piece : pieces) {
    // RE2 gives a null data pointer to a group that took no part, which sets it apart from a group
    // that matched an empty stretch of the text.
    if (piece.data() == nullptr) {
      match.groups_.emplace_back(std::nullopt);
    } else {
      match.groups_.emplace_back(std::string_view(piece.data(), piece.size()));
    }
  }
  match.start_ = static_cast<std::size_t>(pieces[0].data() - text.data());
  return match;
}

std::optional<Match> Regex::find(std::string_view text, std::size_t offset) const {
  return search(text, offset, false);
}

std::optional<Match> Regex::full_captures(std::string_view text) const {
  return search(text, 0, true);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  // End of the last match kept, none before the first, so an empty match at offset 0 is still
  // reported. With "a*" over "aab", "aa" ends at 2, the empty match at 2 is skipped, and the one
  // at 3 is kept.
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    std::optional<Match> match = search(text, pos, false);
    if (!match) break;
    const bool empty = match->start() == match->end();
    if (empty && last_end == match->start()) {
      // An empty match right where the previous one ended: move on.
      pos = next_char(text, match->start());
      continue;
    }
    last_end = match->end();
    // After an empty match the position must move past a whole character, or the same match would
    // be found again without end.
    pos = empty ? next_char(text, match->end()) : match->end();
    out.push_back(std::move(*match));
  }
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  std::size_t copied = 0;
  // Matches come in order without overlap, so copied never exceeds the next start. They are all
  // found beforehand, so replacement text is not searched again.
  for (const Match& match : find_all(text)) {
    out.append(text.substr(copied, match.start() - copied));
    out.append(replacement(match));
    copied = match.end();
  }
  out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement_template) const {
  return replace_all(text, [&](const Match& match) { return expand(match, replacement_template); });
}

std::string Regex::expand(const Match& match, std::string_view tmpl) const {
  std::string out;
  // A reference made only of digits is an index, anything else a name. "$1a" therefore looks up a
  // group named "1a", not group 1. Names are resolved in the match's own pattern.
  auto append_group = [&](std::string_view ref) {
    std::optional<std::string_view> value;
    bool numeric = !ref.empty();
    for (char c : ref) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      std::size_t index = 0;
      for (char c : ref) {
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // With two groups in the match, "300" stops at 3, and group(3) gives none.
        if (index > match.size()) break;  // out of range either way; avoids overflow
      }
      value = match.group(index);
    } else {
      value = match.group(ref);
    }
    if (value) out.append(*value);
  };

  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = tmpl[i + 1];
    if (next == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (next == '{') {
      const std::size_t close = tmpl.find('}', i + 2);
      // For "${}" or a missing brace only the '$' is emitted here; the following passes copy the
      // rest as plain text.
      if (close == std::string_view::npos || close == i + 2) {
        // No group reference: the '$' stands for itself.
        out.push_back('$');
        ++i;
        continue;
      }
      append_group(tmpl.substr(i + 2, close - (i + 2)));
      i = close + 1;
      continue;
    }
    std::size_t end = i + 1;
    while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
    // No name character follows, as in "$-", so the '$' is kept literally.
    if (end == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    append_group(tmpl.substr(i + 1, end - (i + 1)));
    i = end;
  }
  return out;
}

std::string escape(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace quillery::regex
