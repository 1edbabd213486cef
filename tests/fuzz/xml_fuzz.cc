// The XML tokenizer and the NFO reader on arbitrary text.
//
// Properties: nothing crashes; the tokenizer's pieces cover the input without
// gap or overlap; whatever the strict tokenizer accepts, the plain one reads
// as the same pieces; an NFO read into a candidate, written by the NFO writer
// and read again gives the same candidate (read, write, read: equal).
#include <string>
#include <vector>

#include "app/organise/apply/nfo_writer.h"
#include "app/library/nfo_reader.h"
#include "base/text/text.h"
#include "base/xml/xml.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

struct Piece {
  xml::EventKind kind;
  std::size_t start;
  std::size_t end;
  std::string_view name;
  std::string_view content;
  bool operator==(const Piece&) const = default;
};

// The pieces up to the end or the first error (flagged by `ok`).
template <typename Reader>
std::vector<Piece> pieces(Reader& reader, bool& ok) {
  std::vector<Piece> out;
  ok = true;
  for (int guard = 0; guard < 100000; ++guard) {
    auto event = reader.next();
    if (!event) {
      ok = false;
      return out;
    }
    out.push_back(Piece{event->kind, event->start, event->end, event->name, event->content});
    if (event->kind == xml::EventKind::Eof) return out;
  }
  FUZZ_CHECK(false, "the tokenizer never reaches the end");
  return out;
}

void tokenizer_properties(std::string_view doc) {
  xml::Tokenizer plain(doc);
  bool plain_ok = false;
  const std::vector<Piece> got = pieces(plain, plain_ok);
  std::size_t at = doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (const Piece& p : got) {
    FUZZ_CHECK(p.start == at && p.end >= p.start && p.end <= doc.size(),
               "a piece does not start where the last one ended");
    FUZZ_CHECK(p.kind != xml::EventKind::Eof || p.end == doc.size(), "the end is not at the end");
    FUZZ_CHECK(p.kind == xml::EventKind::Eof || p.end > p.start, "an empty piece");
    at = p.end;
  }

  xml::StrictTokenizer strict(doc);
  bool strict_ok = false;
  const std::vector<Piece> checked = pieces(strict, strict_ok);
  if (strict_ok) {
    FUZZ_CHECK(plain_ok && checked == got, "the strict tokenizer reads other pieces");
    FUZZ_CHECK(strict.depth() == 0, "the strict tokenizer ends with an open element");
  }
  for (const Piece& p : checked) {
    if (p.kind == xml::EventKind::Text) {
      // Text the strict reader lets through resolves without error.
      auto resolved = xml::unescape(p.content);
      FUZZ_CHECK(static_cast<bool>(resolved), "accepted character data does not resolve");
      // Reading bare ampersands literally changes nothing in text XML accepts.
      auto lenient = xml::unescape(p.content, xml::BareAmpersand::Literal);
      FUZZ_CHECK(resolved && lenient && *lenient == *resolved,
                 "bare-ampersand reading changes well-formed character data");
    }
  }
}

using plugin_api::Candidate;

// What the NFO reader and writer carry between them. The year is compared
// apart: with no year, the writer takes one from the premiere date.
void expect_same(const Candidate& a, const Candidate& b, bool episode) {
  FUZZ_CHECK(a.title == b.title, "title changes on read, write, read");
  FUZZ_CHECK(a.premiered == b.premiered && a.runtime == b.runtime,
             "premiered or runtime changes on read, write, read");
  FUZZ_CHECK(a.plot == b.plot && a.mpaa_rating == b.mpaa_rating,
             "plot or rating changes on read, write, read");
  FUZZ_CHECK(a.tmdb_id == b.tmdb_id && a.imdb_id == b.imdb_id,
             "an id changes on read, write, read");
  FUZZ_CHECK(a.actors == b.actors, "the actors change on read, write, read");
  FUZZ_CHECK(a.director == b.director && a.studio == b.studio,
             "director or studio changes on read, write, read");
  FUZZ_CHECK(a.tags == b.tags, "the genres change on read, write, read");
  if (episode) {
    FUZZ_CHECK(a.show_title == b.show_title && a.season == b.season && a.episode == b.episode,
               "show, season or episode changes on read, write, read");
  } else {
    FUZZ_CHECK(!a.year || a.year == b.year, "the year changes on read, write, read");
  }
}

void nfo_round_trip(std::string_view doc) {
  // The application reads only NFO files that are valid UTF-8.
  if (!text::is_valid_utf8(doc)) return;
  for (const bool episode : {false, true}) {
    auto first = episode ? nfo_parse::parse_tv_episode(doc, "stem")
                         : nfo_parse::parse_movie(doc, "stem");
    if (!first) continue;
    const std::string written =
        episode ? nfo::tv_episode_nfo_with_fields(first->candidate, std::nullopt)
                : nfo::movie_nfo_with_fields(first->candidate, "", std::nullopt);
    // What the writer writes is well-formed XML.
    xml::StrictTokenizer strict(written);
    bool ok = false;
    pieces(strict, ok);
    FUZZ_CHECK(ok, "the NFO writer writes text that is not well-formed");
    auto second = episode ? nfo_parse::parse_tv_episode(written, "stem")
                          : nfo_parse::parse_movie(written, "stem");
    FUZZ_CHECK(second.has_value(), "a written NFO does not read back");
    expect_same(first->candidate, second->candidate, episode);
  }
}

}  // namespace
}  // namespace quillery::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery::fuzz;
  const std::string_view doc = as_text(data, size);
  tokenizer_properties(doc);
  nfo_round_trip(doc);
  return 0;
}
