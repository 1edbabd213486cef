/*
 * Checks the XML reader from the outside: documents go in as literals, and the pieces, resolved
 * text or exact error messages that come out are compared. The tokenizer tests flatten each event
 * into one string through `tokens`, which runs either tokenizer, so the strict one can be held
 * against the plain one on the same input. The lenient `unescape` runs on a detached thread with a
 * deadline, so that a reading that takes far too long fails a test instead of hanging the run. The
 * remaining tests call the free functions directly.
 */
#include "base/xml/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/timing/deadline.h"

namespace quillery::xml {
namespace {

// "Kind:name:content" for every event up to the end, or "error: ..." last.
template <typename Reader = Tokenizer>
std::vector<std::string> tokens(std::string_view doc) {
  // Indexed by the numeric value of EventKind, so the order must match the enum: StartTag is 0 and
  // gives "start", Declaration is 7 and gives "decl".
  static const char* const kNames[] = {"start",   "empty", "end",  "text", "cdata",
                                       "comment", "pi",    "decl", "eof"};
  std::vector<std::string> out;
  Reader t(doc);
  for (;;) {
    auto e = t.next();
    if (!e) {
      out.push_back("error: " + e.error().message());
      return out;
    }
    if (e->kind == EventKind::Eof) return out;
    out.push_back(std::string(kNames[static_cast<int>(e->kind)]) + ":" + std::string(e->name) +
                  ":" + std::string(e->content));
    // A piece with an empty span would mean that the tokenizer handed out something without moving
    // forward in the input.
    EXPECT_EQ(doc.substr(e->start, e->end - e->start).empty(), false);
  }
}

TEST(XmlTokenizer, EveryKindOfPieceWithItsSpan) {
  // The awkward spots are deliberate: a ">" inside a quoted value must not end the tag, the ">" of
  // the ENTITY inside the brackets must not end the DOCTYPE, and the space in "</movie >" must not
  // become part of the name.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE movie [<!ENTITY x \"y\">]>"
      "<movie a=\"1>2\"><t>A<!--c-->B</t><![CDATA[<raw>]]><e/><f x='1' /></movie >";
  EXPECT_THAT(tokens(doc), ::testing::ElementsAre("pi::xml version=\"1.0\"",
                                                  "decl::DOCTYPE movie [<!ENTITY x \"y\">]",
                                                  "start:movie: a=\"1>2\"", "start:t:", "text::A",
                                                  "comment::c", "text::B", "end:t:", "cdata::<raw>",
                                                  "empty:e:", "empty:f: x='1' ", "end:movie: "));
  Tokenizer t(doc);
  auto first = t.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->start, 3u);  // after the byte-order mark
  EXPECT_EQ(doc.substr(first->start, first->end - first->start), "<?xml version=\"1.0\"?>");
}

TEST(XmlTokenizer, MalformedMarkupIsAnError) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"<a><b></a>", "error: mismatched end tag: expected </b>, found </a> at byte 6"},
      {"</a>", "error: unexpected end tag </a> at byte 0"},
      {"<a>text<b", "error: unclosed tag at byte 7"},
      {"<a><!-- never closed", "error: unclosed comment at byte 3"},
      {"<a><![CDATA[x", "error: unclosed CDATA section at byte 3"},
      {"<>", "error: malformed start tag at byte 0"},
  };
  // Only the last entry is compared, since good pieces may come first: "<a><b></a>" yields two
  // start tags before the error at byte 6, where "</a>" begins.
  for (const Case& c : cases) {
    auto got = tokens(c.doc);
    ASSERT_FALSE(got.empty()) << c.doc;
    EXPECT_EQ(got.back(), c.error) << c.doc;
  }
}

TEST(XmlTokenizer, TruncatedTextEndsCleanly) {
  // Elements still open at the end are no error for the plain tokenizer, and the cut-off text is
  // handed out. The strict one rejects the same situation, as "<a>" shows in the next test.
  EXPECT_THAT(tokens("<a><b>par"), ::testing::ElementsAre("start:a:", "start:b:", "text::par"));
}

TEST(XmlStrictTokenizer, SamePiecesOrTheFirstFault) {
  const std::string good =
      "\xEF\xBB\xBF<?xml version='1.0'?>\n<a x=\"1\" y='&amp;'><b/>t&#x41;<![CDATA[<]]></a>\n<!-- c -->";
  EXPECT_EQ(tokens<StrictTokenizer>(good), tokens(good));
  struct Case {
    std::string doc;
    std::string last;
  };
  // Most offsets name the start of the offending piece, and an unclosed element is reported where
  // its start tag began. For "<a b></a>" the offset is 4, just past the name at byte 3, where the
  // "=" was expected.
  const Case cases[] = {
      {"<a>", "error: unclosed element at byte 0"},
      {"<a></a><!-- x", "error: unclosed comment at byte 7"},
      {"<a>&nbsp;</a>", "error: undefined entity &nbsp; at byte 3"},
      {"<a>&#xD800;</a>", "error: invalid character reference &#xD800; at byte 3"},
      {"<a>\x01</a>", "error: character not allowed in XML at byte 3"},
      {"<a b></a>", "error: attribute without a value at byte 4"},
      {"<!DOCTYPE a><a/>", "error: document type declaration not allowed at byte 0"},
      {"<a/><!ELEMENT a ANY>", "error: markup declaration outside a document type declaration at byte 4"},
      {"<a/>\n<?xml version='1.0'?>", "error: XML declaration not at the start of the document at byte 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens<StrictTokenizer>(c.doc).back(), c.last) << c.doc;
}

TEST(XmlWithoutNonXmlChars, DropsOnlyWhatXmlForbids) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, because a plain C string would end at the \x00. The literal is
  // split before "b" and "c" since a hex escape takes every hex digit that follows it. U+FFFE and
  // U+FFFF go, while their neighbour U+FFFD (EF BF BD) and the lone byte FF stay.
  EXPECT_EQ(without_non_xml_chars("a\x1F\x00" "b\t\n\r\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\xFF" "c"sv),
            "ab\t\n\r\xEF\xBF\xBD\xFF" "c");
}

TEST(XmlAttributes, QuotedPairsInOrderMalformedSkipped) {
  auto attrs = attributes(" type=\"tmdb\" junk default = 'true' x=bare y=\"&amp;\" z=\"open");
  // Three survive: "junk" has no value, "bare" has no quotes and the quote of z never closes.
  // White space around the "=" of "default" is accepted.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].name, "type");
  EXPECT_EQ(attrs[0].raw_value, "tmdb");
  EXPECT_EQ(attrs[1].name, "default");
  EXPECT_EQ(attrs[1].raw_value, "true");
  EXPECT_EQ(attrs[2].name, "y");
  EXPECT_EQ(attrs[2].raw_value, "&amp;");
}

TEST(XmlUnescape, ReferencesResolvedUnknownKept) {
  struct Case {
    const char* raw;
    const char* out;
  } cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"caf&#233; caf&#xE9;", "caf\xC3\xA9 caf\xC3\xA9"},
      {"a&nbsp;b", "a&nbsp;b"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    auto got = unescape(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw;
    EXPECT_EQ(*got, c.out);
  }
  // In "a &amp b &c;" the first "&" meets another "&" before any ";", so the later ";" does not
  // close it. &#xD800; is well-formed but names a surrogate, which is no XML character.
  for (const char* bad :
       {"Tom & Jerry", "a &amp b &c;", "&#0;", "&#xD800;", "&#12a;", "&#;", "&"}) {
    EXPECT_FALSE(unescape(bad).has_value()) << bad;
  }
}

// The lenient reading of `raw` on a thread of its own, or nothing when it
// has not ended within `limit` (the thread is then left to finish alone).
std::optional<Result<std::string>> literal_within(std::string raw,
                                                  std::chrono::milliseconds limit) {
  // The thread holds its own reference to the task, and the task owns `raw`, so both outlive this
  // call when the deadline passes first. A future from std::async would not do here, as its
  // destructor waits for the work to end.
  auto task = std::make_shared<std::packaged_task<Result<std::string>()>>(
      [raw = std::move(raw)] { return unescape(raw, BareAmpersand::Literal); });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// Whole copies of `piece` until at least `total_bytes` are reached, so the result may run over by
// less than one piece, which the reserve allows for. `piece` must not be empty, or the loop would
// not end for a nonzero total.
std::string repeated(std::string_view piece, std::size_t total_bytes) {
  std::string out;
  out.reserve(total_bytes + piece.size());
  while (out.size() < total_bytes) out.append(piece);
  return out;
}

TEST(XmlUnescape, BareAmpersandsReadLiterallyOnlyWhenAsked) {
  // 8 MiB of bare "&" with one ";" at the very end: a reading that looks
  // for the ";" after each "&" takes hours here, a linear one a second.
  const std::string many_bare = repeated("& &#x &amp &&Tom", std::size_t{8} << 20);
  // Both lie past the 40-byte window: 41 bytes stand before the ";" here and 42 in
  // `long_reference`. The name reads as written under either rule, but the reference to "A" is
  // resolved only by the default, hence its `read_alike` of false. The case with 36 zeros has
  // exactly 40 bytes before the ";" and is still resolved.
  const std::string long_name = "&" + std::string(41, 'n') + ";";
  const std::string long_reference = "&#x" + std::string(38, '0') + "41;";
  struct Case {
    std::string raw;
    std::optional<std::string> literal;  // read with BareAmpersand::Literal; none: an error
    bool default_accepts;                // whether the default (XML's rule) reads it at all
    bool read_alike = true;              // when both read it, whether they read the same
  } cases[] = {
      {"Tom & Jerry", "Tom & Jerry", false},
      {"&", "&", false},
      {"a &amp b &c;", "a &amp b &c;", false},
      {"&&amp;&", "&&&", false},
      {"&#12a; &#; &#x; &#X41;", "&#12a; &#; &#x; &#X41;", false},
      {"R&D; &B C; x", "R&D; &B C; x", true},
      {"Q&amp;A &#233;&#x41; a&nbsp;b",
       "Q&A \xC3\xA9"
       "A a&nbsp;b",
       true},
      // A character reference to no XML character stays malformed.
      {"&#0;", std::nullopt, false},
      {"fine & &#xD800;", std::nullopt, false},
      // A reference is looked for only in the 40 bytes after its "&".
      {"&#x" + std::string(36, '0') + "41;", "A", true},
      {long_name, long_name, true},
      {long_reference, long_reference, true, false},
      {many_bare + "&amp;", many_bare + "&", false},
  };
  for (const Case& c : cases) {
    // Keeps the 8 MiB case from flooding the failure messages.
    const std::string shown = c.raw.substr(0, 80);
    auto read = literal_within(c.raw, quillery::testing::scaled(std::chrono::seconds(60)));
    ASSERT_TRUE(read.has_value()) << "no answer within the deadline: " << shown;
    const Result<std::string>& got = *read;
    if (!c.literal) {
      EXPECT_FALSE(got.has_value()) << shown;
    } else {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message();
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and
      // they can be megabytes long.
      EXPECT_TRUE(*got == *c.literal) << shown;
    }
    auto strict = unescape(c.raw);
    EXPECT_EQ(strict.has_value(), c.default_accepts) << shown;
    // `read_alike` says something only when both readings succeeded; in the other cases it is not
    // looked at.
    if (strict && got) {
      EXPECT_EQ(*strict == *got, c.read_alike) << shown;
    }
  }
}

TEST(XmlTrim, OnlyTheFourXmlSpaces) {
  // The space between x and y stays, as only the ends are trimmed.
  EXPECT_EQ(trim_xml_space(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(trim_xml_space("\xC2\xA0x"), "\xC2\xA0x");  // NBSP is not XML space
}

}  // namespace
}  // namespace quillery::xml
