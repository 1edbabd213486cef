/*
 * Turns text into Url objects with a state machine in the manner of the WHATWG URL Standard,
 * resolves relative references against a base, and writes URLs back out. parse trims the input,
 * then Parser::run reads it byte by byte, filling the fields of one Url and handing host text to
 * parse_host. rebuild_href joins the fields into the stored href, so a change to a field must be
 * followed by it, as set_query and the masking methods do. The fields hold text that is already
 * percent-encoded; rebuild_href adds no encoding.
 */
#include "base/url/url.h"

#include <array>
#include <string>

#include <fmt/format.h>
#include <idn2.h>

#include "base/text/case.h"

namespace quillery::url {

namespace {

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets.

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call only after is_hex: anything that is not a digit or a-f is taken for A-F.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
using text::ascii_lower;

// Names the part of the URL being written, since a character that is plain in one part may delimit
// another: / is left alone in a path but encoded in user info.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control characters, DEL and all bytes from 0x80 up are in every set, so non-ASCII text comes out
// as escapes. The percent sign is in none, so escapes already present in the input are kept and
// not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// "%XX", upper-case hex.
void append_percent_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xf];
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    append_percent_byte(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain is checked after percent-decoding, so a % found there is a literal one and is refused
// along with the control characters.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The | form is accepted on input; the Path state of the parser rewrites it to a colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// A letter and colon count only when the path segment ends there: "C:/x" and "C:" pass, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots must count too, or "%2e%2e/" would pass as an ordinary segment. The lengths 4 and 6
// are those of one or two escaped dots, which spares the lower-cased copy for other segments.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char c : s) l += ascii_lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

// ---------------------------------------------------------------------------
// Hosts.

// Parses one IPv4 part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A single "0" never gets here, as both prefixes need two
  // characters.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Anything this large fails the range checks anyway; stop before overflow.
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;
  }
  return value;
}

// Always returns at least one part, so callers may use back() without a check; "a." gives "a" and
// an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored. A last label of
// digits counts even when it is not a valid number: "a.09" is no octal, yet it is sent to
// parse_ipv4 and fails there instead of passing as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// The last number fills all the bytes the earlier ones leave, so "127.1" is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("invalid IPv4 address");
  }
  // One to four numbers give limits from 2^32 down to 2^8; with two numbers the last may use 24
  // bits. The 2^32 case needs the 64-bit arithmetic.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_error("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// Fills the eight pieces from the left, remembering where "::" stood, and at the close moves the
// pieces after it to the right end. The brackets have already been removed by parse_host.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Gives -1 past the end, so the look-ahead below needs no bounds checks and a NUL byte is not
  // mistaken for the end.
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  auto fail = [] { return make_error("invalid IPv6 address"); };
  // A leading colon is valid only as part of "::", which counts as one piece because it stands for
  // at least one zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return fail();
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap open.
      if (compress != -1) return fail();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hex belong to a decimal number, so go back and read them again.
      p -= static_cast<std::size_t>(length);
      // The four decimal numbers fill two pieces, so at least two must be free.
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return fail();
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero, as in "01", is refused.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two numbers share a piece: 1.2 becomes 1 * 0x100 + 2 = 0x0102.
        address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Pieces from compress on move to the right end, last first, and zeros take their place. For
    // "::1", compress is 1 and the 1 sits at index 1; one swap puts it at 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly longer, with best_len starting at 1: a lone zero is left as 0, and the first of two
    // equal runs wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before has already written one colon, so one more makes "::"; at the start both
      // are needed. 1,0,0,0,0,0,0,1 gives [1::1].
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// Used for schemes that are not special: the host is neither decoded nor lower-cased, and an empty
// one is allowed.
Result<ParsedHost> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return make_error("invalid host");
  }
  return ParsedHost{input.empty() ? HostKind::Empty : HostKind::Opaque,
                    encode(input, EncodeSet::C0Control)};
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out += ascii_lower(c);
    return out;
  }
  uint8_t* lookup = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &lookup,
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || lookup == nullptr) {
    if (lookup != nullptr) idn2_free(lookup);
    return make_error("invalid international domain name");
  }
  // The library allocated lookup, so it is copied and then released with idn2_free.
  std::string out(reinterpret_cast<const char*>(lookup));
  idn2_free(lookup);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

Result<ParsedHost> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // This also rejects a lone "[", so the size() - 2 below cannot wrap.
    if (input.back() != ']') return make_error("invalid IPv6 address");
    ASSIGN_OR_RETURN(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{HostKind::Ipv6, serialize_ipv6(address)};
  }
  if (not_special) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  // Checked before the international mapping too: it reads a C string, so a
  // decoded NUL would cut the host short ("evil.com%00.example" would become
  // "evil.com").
  for (char c : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return make_error("invalid host");
  }
  ASSIGN_OR_RETURN(std::string ascii, domain_to_ascii(domain));
  if (ascii.empty()) return make_error("invalid host");
  // Checked again because the mapping can turn other characters into ASCII ones that were not
  // there before.
  for (char c : ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return make_error("invalid host");
  }
  // Must come after decoding and mapping, so that an address written with escapes is recognised as
  // one too.
  if (ends_in_a_number(ascii)) {
    ASSIGN_OR_RETURN(std::uint32_t address, parse_ipv4(ascii));
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(address)};
  }
  return ParsedHost{HostKind::Domain, std::move(ascii)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser (no state override).

class Parser {
 public:
  // The base is borrowed, not copied, so it must live until run() returns. run() moves the result
  // out, so a Parser serves for one parse.
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  // The position in the URL's grammar. A state that meets a character it does not own steps p_
  // back by one, and the loop's increment then presents the same character to the next state.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // -1 marks the end, so a state sees the end as one more character and can finish its work there.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : -1;
  }
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    auto here = static_cast<std::size_t>(p_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  // Depends on url_.scheme_, so it is meaningful only once the scheme has been read or copied from
  // the base.
  bool special() const { return is_special_scheme(url_.scheme_); }
  // Drops the last segment, but never the drive letter of a file URL: ".." at "/C:" stays there.
  void shorten_path() {
    auto& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    copy_host_from_base();
    url_.port_ = base_->port_;
  }
  void clear_host() {
    url_.host_kind_ = HostKind::Empty;
    url_.host_.clear();
  }
  void copy_host_from_base() {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
  }
  // The end of an authority, host or port.
  bool ends_authority(int c) const {
    return c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  // '?' starts the query and '#' the fragment; whether `c` was one of them.
  bool begin_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query_ = "";
      state = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = "";
      state = State::Fragment;
      return true;
    }
    return false;
  }
  // Relies on the scheme being set, because that selects domain or opaque parsing. The host fields
  // change only on success.
  Status set_host(std::string_view text) {
    ASSIGN_OR_RETURN(ParsedHost host, parse_host(text, !special()));
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    return {};
  }

  std::string input_;
  const Url* base_;
  Url url_;
  // Signed, since stepping back from the first character makes it -1 until the next increment.
  std::ptrdiff_t p_ = 0;
};

Result<Url> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string query_buffer;
  unsigned long port_value = 0;

  // The end is read like a character, so there is no condition here; the check at the bottom
  // leaves the loop.
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    const bool eof = c == -1;
    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(static_cast<unsigned char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (!eof && (is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) ||
                     c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = buffer;
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            // With no slash after the scheme, as in "data:x", the rest is one opaque string and
            // not a list of segments.
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Not a scheme after all, as in "a/b": start over, and the increment makes p_ 0.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
          return make_error(base_ == nullptr ? "relative URL without a base"
                                             : "relative URL against a base without a path");
        }
        // Against a base with an opaque path, only a fragment can be resolved.
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "http:x" against an http base is taken as relative; only "//" starts a new authority.
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_segments_ = base_->path_segments_;
          url_.query_ = base_->query_;
          // An empty reference keeps the base's path and query, "?q" replaces the query, and a
          // path drops the query and the last segment: "c" against "/a/b?q" gives "/a/c".
          if (!begin_query_or_fragment(c, state) && !eof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's credentials, host and port but starts the path afresh.
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier @ turned out to be part of the credentials, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name from password; later ones are encoded as part of
            // the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return make_error("missing host after credentials");
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons between brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return make_error("missing host");
          RETURN_IF_ERROR(set_host(buffer));
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p_;
          if (special() && buffer.empty()) return make_error("missing host");
          RETURN_IF_ERROR(set_host(buffer));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (!eof && is_digit(static_cast<unsigned char>(c))) {
          port_value = port_value * 10 + static_cast<unsigned long>(c - '0');
          // Checked at each digit, so a long run of digits cannot overflow port_value.
          if (port_value > 65535) return make_error("invalid port");
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            const unsigned long port = port_value;
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return make_error("invalid port");
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        clear_host();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          copy_host_from_base();
          url_.path_segments_ = base_->path_segments_;
          url_.query_ = base_->query_;
          if (!begin_query_or_fragment(c, state) && !eof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_segments_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            copy_host_from_base();
            if (!starts_with_windows_drive_letter(from_pointer()) &&
                !base_->path_segments_.empty() &&
                is_normalized_windows_drive_letter(base_->path_segments_[0])) {
              url_.path_segments_.push_back(base_->path_segments_[0]);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // buffer is not cleared here: the drive letter is a path segment, not a host, and the
            // Path state will store it.
            state = State::Path;
          } else if (buffer.empty()) {
            clear_host();
            state = State::PathStart;
          } else {
            RETURN_IF_ERROR(set_host(buffer));
            if (url_.host_ == "localhost") clear_host();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!begin_query_or_fragment(c, state) && !eof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            // Without a slash after it, ".." still names a directory: "/a/b/.." becomes "/a/",
            // which takes an empty last segment.
            if (!slash) url_.path_segments_.push_back("");
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_segments_.push_back("");
          } else if (!is_single_dot(buffer)) {
            if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
                is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_segments_.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment(c, state);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (!begin_query_or_fragment(c, state) && !eof) {
          append_encoded(url_.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // Query text is gathered raw and encoded once at its end; the single quote is encoded for
        // special schemes only.
        if (c == '#' || eof) {
          *url_.query_ += encode(query_buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          query_buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          query_buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (!eof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end re-reads the end in its successor.
    if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }

  url_.rebuild_href();
  return std::move(url_);
}

// ---------------------------------------------------------------------------
// Url.

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::hostname() const {
  if (host_kind_ == HostKind::Ipv6 && host_.size() >= 2) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

void Url::rebuild_href() {
  // For an opaque path, path_ is the source and stays; otherwise it is derived from the segments.
  if (!opaque_path_) {
    path_.clear();
    for (const auto& segment : path_segments_) {
      path_ += '/';
      path_ += segment;
    }
  }
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

// The port appears only when it is not the default one, because the parser drops defaults.
std::string Url::origin() const {
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

// Ports can be compared as stored, since defaults are absent on both sides. File and non-special
// URLs match nothing, not even themselves.
bool Url::same_origin(const Url& other) const {
  if (!is_special() || scheme_ == "file") return false;
  if (!other.is_special() || other.scheme_ == "file") return false;
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

// Works on a copy and leaves the user name readable; href_for_message hides that too.
std::string Url::href_masked() const {
  if (!has_credentials()) return href_;
  Url copy = *this;
  copy.password_ = "***";
  copy.rebuild_href();
  return copy.href_;
}

std::string Url::href_for_message() const {
  Url copy = *this;
  if (copy.has_credentials()) {
    copy.username_ = "***";
    if (!copy.password_.empty()) copy.password_ = "***";
  }
  if (copy.query_) {
    std::string masked;
    std::size_t start = 0;
    const std::string& query = *copy.query_;
    while (true) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string_view pair(query.data() + start, end - start);
      const std::size_t equals = pair.find('=');
      // The name is decoded and lower-cased for the comparison only, so "API%5FKEY" is caught; the
      // output keeps the original spelling.
      std::string name = percent_decode(pair.substr(0, equals));
      for (char& c : name) c = ascii_lower(c);
      if (start > 0) masked += '&';
      if (equals != std::string_view::npos && (name == "api_key" || name == "apikey")) {
        masked.append(pair.substr(0, equals + 1));
        masked += "***";
      } else {
        masked.append(pair);
      }
      if (end == query.size()) break;
      start = end + 1;
    }
    copy.query_ = std::move(masked);
  }
  copy.rebuild_href();
  return copy.href_;
}

// No value removes the query; an empty one leaves a bare "?". Percent signs, & and = pass through,
// so a caller that means them literally inside a value must escape them beforehand.
void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    query_ = encode(*query, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  } else {
    query_.reset();
  }
  rebuild_href();
}

// ---------------------------------------------------------------------------
// Free functions.

namespace {

// Removes leading and trailing C0 controls and spaces, and every tab and
// newline inside.
std::string preprocess(std::string_view input) {
  std::size_t start = 0, end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out += c;
  }
  return out;
}

}  // namespace

Result<Url> parse(std::string_view input) { return Parser(preprocess(input), nullptr).run(); }

Result<Url> parse(std::string_view input, const Url& base) {
  return Parser(preprocess(input), &base).run();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Works on bytes: é becomes %C3%A9, and / becomes %2F, so the result fits in one path segment or
// query value.
std::string percent_encode_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_percent_byte(out, c);
    }
  }
  return out;
}

// Decodes once and never fails: a % without two hex digits stays as it is, + is not turned into a
// space, and "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Differs from percent_encode_component in three characters: a space becomes +, * is kept and ~ is
// encoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode_one = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        append_percent_byte(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode_one(out, name);
    out += '=';
    encode_one(out, value);
  }
  return out;
}

}  // namespace quillery::url
