#include "app/support/diagnostics/redact.h"

#include <re2/re2.h>

#include "base/text/case.h"
#include "base/text/text.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

namespace quillery::diagnostics {
namespace {

// Unicode White_Space, written out because RE2's \s is ASCII only.
#define QUILLERY_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// API keys in query strings: `api_key=` and OMDb's `apikey=`, in any letter
// case. The key name is kept as written; the value is masked up to the next
// "&", white space or ")".
const char* const KEY_RE = "(?i)(api_?key)=([^&)" QUILLERY_WS "]+)";
// The userinfo of a URL ("scheme://user:password@host"), up to the last "@"
// before the host, as the URL parser reads it: a password typed with a raw
// "@", a quote or a backtick is masked whole. Group 1 is the scheme and "://",
// group 2 the userinfo.
const char* const USERINFO_RE = "([A-Za-z][A-Za-z0-9+.\\-]*://)([^/?#" QUILLERY_WS "]+)@";
// Two backslashes and everything up to a line break or a quote.
const char* const UNC_RE = "\\\\\\\\[^\\n\"'`]*";
// A drive letter at a word boundary, a colon, a slash or backslash, and the
// rest up to a line break or a quote. Group 1 is the (unconsumed in spirit)
// character before the boundary, group 2 the letter.
const char* const WIN_DRIVE_RE = "(^|[^\\pL\\pM\\p{Nd}\\p{Pc}])([A-Za-z]):[\\\\/][^\\n\"'`]*";
// An absolute path after the start of the line, white space, an opening
// delimiter or a colon, up to a line break or a quote. After a colon, "//"
// starts the authority of a URL instead (see mask_paths).
const char* const FS_PATH_RE = "(^|[" QUILLERY_WS "(\\[{=\"'`:])(/[^\\n\"'`]*)";

#undef QUILLERY_WS

const RE2& compiled(const char* pattern) {
  // Each pattern is compiled once, on first use; function-local statics are
  // initialised thread-safely.
  struct Patterns {
    RE2 key{KEY_RE};
    RE2 userinfo{USERINFO_RE};
    RE2 unc{UNC_RE};
    RE2 drive{WIN_DRIVE_RE};
    RE2 path{FS_PATH_RE};
  };
  static const Patterns patterns;
  if (pattern == KEY_RE) return patterns.key;
  if (pattern == USERINFO_RE) return patterns.userinfo;
  if (pattern == UNC_RE) return patterns.unc;
  if (pattern == WIN_DRIVE_RE) return patterns.drive;
  return patterns.path;
}

// Replaces every non-overlapping match of `re`, leftmost first, by what
// `replace` makes of the match's groups (group 0 is the whole match).
std::string replace_all(std::string_view text, const RE2& re,
                        const std::function<std::string(const std::array<std::string_view, 3>&)>& replace) {
  std::string out;
  out.reserve(text.size());
  std::array<re2::StringPiece, 3> pieces{};
  const int ngroups = std::min(re.NumberOfCapturingGroups() + 1, 3);
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, pieces.data(), ngroups)) {
    std::array<std::string_view, 3> groups{};
    for (int g = 0; g < ngroups; ++g) groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out += replace(groups);
    if (end == start) {  // cannot happen with these patterns; never loop forever
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The spans of group `group` of every non-overlapping match of `re`, leftmost
// first, appended to `out`.
void collect_spans(std::string_view text, const RE2& re, int group,
                   std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::array<re2::StringPiece, 3> pieces{};
  std::size_t pos = 0;
  while (pos < text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, pieces.data(), group + 1)) {
    const auto begin = static_cast<std::size_t>(pieces[group].data() - text.data());
    out.emplace_back(begin, begin + pieces[group].size());
    const auto end = static_cast<std::size_t>(pieces[0].data() - text.data()) + pieces[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

// API-key values and URL userinfo, masked together: both patterns look at the
// same text and the union of what they find is replaced, so a key name
// caught inside a userinfo (or a URL inside a key value) cannot leave the
// rest of the other secret behind.
std::string mask_secrets(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  collect_spans(text, compiled(USERINFO_RE), 2, spans);
  collect_spans(text, compiled(KEY_RE), 2, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(pos, begin - pos));
    out += "<redacted>";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return text::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Absolute paths. A path also starts right after a colon ("local:/home/x",
// "file:///home/x"), except where "//" and a host follow: that is the
// authority of a URL, whose path is no file's; the search goes on after it.
// "file://host/share" names a file on another machine and is masked whole.
std::string mask_paths(std::string_view text) {
  const RE2& re = compiled(FS_PATH_RE);
  std::array<re2::StringPiece, 3> g{};
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;     // copied up to here
  std::size_t search = 0;  // next match searched from here
  while (search < text.size() &&
         re.Match(text, search, text.size(), RE2::UNANCHORED, g.data(), 3)) {
    const std::string_view lead(g[1].data(), g[1].size());
    std::string_view path(g[2].data(), g[2].size());
    const auto path_start = static_cast<std::size_t>(path.data() - text.data());
    std::size_t keep_to = path_start;
    std::string marker;
    if (lead == ":" && path.starts_with("//")) {
      const bool file = ends_with_ascii_nocase(text.substr(0, path_start - 1), "file");
      if (path.starts_with("///")) {
        keep_to += 2;
        path.remove_prefix(2);
        marker = redact_to_volume(path) + "/<redacted>";
      } else if (file) {
        marker = "<unc>/<redacted>";
      } else {
        search = path_start + 2;
        continue;
      }
    } else {
      marker = redact_to_volume(path) + "/<redacted>";
    }
    out.append(text.substr(pos, keep_to - pos));
    out += marker;
    pos = search = path_start + g[2].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

using text::ascii_upper;

}  // namespace

std::string redact_log_line(std::string_view raw) {
  // The patterns only match valid UTF-8, so invalid bytes are replaced first
  // to keep a path from ending early at one.
  std::string line = mask_secrets(text::lossy_utf8(raw));
  line = replace_all(line, compiled(UNC_RE), [](const auto&) { return std::string("<unc>/<redacted>"); });
  line = replace_all(line, compiled(WIN_DRIVE_RE), [](const auto& g) {
    return std::string(g[1]) + "<drive:" + ascii_upper(g[2][0]) + ">/<redacted>";
  });
  return mask_paths(line);
}

std::string redact_to_volume(std::string_view path) {
  auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return std::string("<drive:") + ascii_upper(path[0]) + ">";
  }
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return "<unc>";
  constexpr std::string_view kVolumes = "/Volumes/";
  if (path.size() > 8 && path.substr(0, kVolumes.size()) == kVolumes) {
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Pieces of `rest` split at "/": the first is "Volumes", the second the name.
    const std::size_t first_slash = rest.find('/');
    std::string_view name;
    if (first_slash != std::string_view::npos) {
      name = rest.substr(first_slash + 1);
      name = name.substr(0, name.find('/'));
    }
    return std::string(kVolumes) + std::string(name);
  }
  if (!path.empty() && path[0] == '/') return "<root>";
  return "<relative>";
}

}  // namespace quillery::diagnostics
