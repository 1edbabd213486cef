/*
 * Tests the default operations of MetadataProvider through two small fakes. FakeProvider supplies
 * the pure virtual operations and counts its searches, which shows whether a default reached
 * search(). NfoProvider adds its own make_nfo and records the kind it was given, which shows that
 * the context variant forwards to it.
 */
#include "plugin-api/provider/provider.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::plugin_api::provider {
namespace {

// Only the id differs between candidates made here, so the tests tell them apart by it.
Candidate candidate(std::string id) {
  Candidate c;
  c.id = std::move(id);
  c.provider_id = "fake";
  c.title = "Heat";
  c.confidence = 0.5f;
  c.media_kind = MediaKind::movie();
  return c;
}

// A provider that supplies only the operations without a default; its search
// answers with whatever the test sets.
class FakeProvider : public MetadataProvider {
 public:
  explicit FakeProvider(ProviderResult<std::vector<Candidate>> results)
      : results_(std::move(results)) {}

  std::string_view id() const override { return "fake"; }
  std::string_view display_name() const override { return "Fake"; }
  bool matches_query(const DetectedQuery&) const override { return true; }
  std::vector<std::string> supported_kinds() const override { return {"movie"}; }
  std::vector<ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery&) const override {
    // Counted before the answer, so failing searches count as well.
    ++searches_;
    // Returns a copy, so a lookup that moves the first candidate out of its result leaves the
    // stored list whole for the next call.
    return results_;
  }
  bool accepts_image_url(std::string_view) const override { return false; }
  naming::NamingPlan naming_template(const std::filesystem::path&, const std::vector<std::string>&,
                                     const Candidate&) const override {
    return {};
  }

  int searches() const { return searches_; }

 private:
  ProviderResult<std::vector<Candidate>> results_;
  // Mutable because search() is const, and atomic because the interface lets several threads call
  // one provider.
  mutable std::atomic<int> searches_{0};
};

// A provider that renders its own NFO but keeps the default context variant.
class NfoProvider : public FakeProvider {
 public:
  NfoProvider() : FakeProvider(std::vector<Candidate>{}) {}
  ProviderResult<Bytes> make_nfo(const Candidate& c, naming::SidecarKind kind) const override {
    last_kind_ = kind;
    // The title's bytes stand in for a rendered file, so a test can recognise them as the output
    // of this override.
    return Bytes(c.title.begin(), c.title.end());
  }
  // Starts as a kind that the test does not ask for, so an override that was never called would
  // show.
  mutable naming::SidecarKind last_kind_ = naming::SidecarKind::MovieNfo;
};

// FakeProvider ignores the query, so its content has no effect on the results.
const DetectedQuery kQuery{DetectedQuery::Movie{"Heat", 1995}};

TEST(MetadataProviderTest, LookupTakesTheFirstSearchResult) {
  // Three candidates in a known order, so that taking any but the first would give "b" or "c".
  const FakeProvider provider(
      std::vector<Candidate>{candidate("a"), candidate("b"), candidate("c")});
  auto found = provider.lookup(kQuery);
  // The streamed part is evaluated only on failure, which is the one case where error() may be
  // read.
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, "a");
  // One search per lookup: a repeated call would cost a real provider another request.
  EXPECT_EQ(provider.searches(), 1);
}

TEST(MetadataProviderTest, LookupFailures) {
  const FakeProvider empty(std::vector<Candidate>{});
  EXPECT_EQ(empty.lookup(kQuery).error(), ProviderError::not_found("no results"));

  // The failure is not NotFound, so the test would notice a lookup that turned every failed search
  // into "no results".
  const FakeProvider limited(provider_failure(ProviderError::rate_limited("429 from service")));
  EXPECT_EQ(limited.lookup(kQuery).error(), ProviderError::rate_limited("429 from service"));
}

TEST(MetadataProviderTest, LookupByIdIsUnsupportedWhateverTheRequest) {
  const FakeProvider provider(std::vector<Candidate>{candidate("a")});
  // The two requests differ in every field, down to an empty id and a custom media kind, to show
  // that the default looks at none of them.
  IdLookupRequest imdb{ExternalIdKind::Imdb, "tt0113277", MediaKind::movie(), std::nullopt,
                       "movie"};
  IdLookupRequest tvdb{ExternalIdKind::Tvdb, "", MediaKind::custom("x"), kQuery, ""};
  for (const auto& request : {imdb, tvdb}) {
    EXPECT_EQ(provider.lookup_by_id(request).error(),
              ProviderError::unsupported_id_kind("this provider does not support by-id lookup"));
  }
  // The default must not fall back on search(), even though this provider has a result to offer.
  EXPECT_EQ(provider.searches(), 0);
}

TEST(MetadataProviderTest, EnrichReturnsTheCandidateUnchanged) {
  const FakeProvider provider(std::vector<Candidate>{});
  Candidate c = candidate("tvmaze:1");
  // An empty URL and season 0 are easily confused with absent fields, so a default that tidied
  // them away would fail the comparison.
  c.poster_url = "";
  c.season = 0;
  c.episodes = {{1, "Pilot"}};
  c.actors = {"A"};
  // enrich takes its argument by value, so `c` stays as it was and can serve as the expected
  // result.
  auto enriched = provider.enrich(c);
  ASSERT_TRUE(enriched);
  EXPECT_EQ(*enriched, c);
}

TEST(MetadataProviderTest, ApplyDefaults) {
  const FakeProvider provider(std::vector<Candidate>{});
  EXPECT_TRUE(provider.image_request_headers().empty());
  EXPECT_TRUE(provider.supports_in_process_apply());

  auto intent = provider.make_layout_intent(candidate("a"), {"/m/a.mkv"}, "/out");
  ASSERT_FALSE(intent);
  EXPECT_EQ(intent.error(),
            ProviderError::other("make_layout_intent not implemented for provider `fake`; apply "
                                 "pipeline should branch on supports_in_process_apply"));

  // Shared by both checks below, because the context variant has to end in the very same error as
  // make_nfo.
  const std::string nfo_message =
      "make_nfo not implemented for provider `fake`; only subprocess plugins should be routed "
      "here via RenderViaRpc";
  EXPECT_EQ(provider.make_nfo(candidate("a"), naming::SidecarKind::MovieNfo).error(),
            ProviderError::other(nfo_message));
  const protocol::FinalSidecarContext context{"movie.nfo", "poster.jpg", std::nullopt};
  EXPECT_EQ(provider.make_nfo_with_context(candidate("a"), naming::SidecarKind::TvShowNfo, context)
                .error(),
            ProviderError::other(nfo_message));
}

TEST(MetadataProviderTest, NfoWithContextRunsTheProvidersOwnMakeNfo) {
  const NfoProvider provider;
  const protocol::FinalSidecarContext context{"x.nfo", std::nullopt, std::nullopt};
  // Runs once with a context and once without, since the default must give the same answer for
  // both.
  for (const auto& ctx : {std::optional(context), std::optional<protocol::FinalSidecarContext>()}) {
    auto bytes =
        provider.make_nfo_with_context(candidate("a"), naming::SidecarKind::SeasonNfo, ctx);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "Heat");
    EXPECT_EQ(provider.last_kind_, naming::SidecarKind::SeasonNfo);
  }
}

}  // namespace
}  // namespace quillery::plugin_api::provider
