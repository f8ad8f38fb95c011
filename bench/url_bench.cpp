// The URL layer on the command check's path: parsing a page address and testing it against the
// compiled permission patterns.
#include "platform/url/url.hpp"
#include "platform/url/url_pattern.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using talvo::url::Url;
using talvo::url::UrlPattern;

constexpr const char* kPanel = "https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4";
// Has a ".." segment, so the parser must also resolve the path (table/../list becomes list), and
// both a query and a fragment.
constexpr const char* kLongPath =
    "https://app.talvo.example/assets/panels/orvanel/v1.0.0.4/scripts/vendor/modules/chunk-"
    "3f9a2c/lib/widgets/table/../list/item.view.js?cache=9d1e4b7a&lang=en-GB#section-12";
// The one host with non-ASCII letters, and with a capital among them, so host conversion is part
// of the work.
constexpr const char* kIdn = "https://bücher.Straße.example/katalog";

// The call inside is written with its full namespace, because this helper's own name would
// otherwise hide it. Freeing the parsed address is timed along with the parsing.
void parse(benchmark::State& state, const char* input) {
  for (auto _ : state) {
    auto url = talvo::url::parse(input);
    benchmark::DoNotOptimize(url);
    if (!url) state.SkipWithError("did not parse");
  }
}

void BM_Parse_PanelAddress(benchmark::State& s) {
  parse(s, kPanel);
}
void BM_Parse_LongPath(benchmark::State& s) {
  parse(s, kLongPath);
}
void BM_Parse_IdnHost(benchmark::State& s) {
  parse(s, kIdn);
}

// One compiled pattern against one already parsed address, as the check runs it.
void test(benchmark::State& state, const char* pattern_source, const char* address, bool want) {
  // Pattern and address are prepared outside the loop, leaving just the match to be timed. If
  // either is invalid, value() throws before anything is measured.
  const UrlPattern pattern = UrlPattern::compile(pattern_source).value();
  const Url url = talvo::url::parse(address).value();
  for (auto _ : state) {
    bool ok = pattern.test(url);
    benchmark::DoNotOptimize(ok);
    if (ok != want) state.SkipWithError("unexpected verdict");
  }
}

// Names no path or query, yet is expected to match kPanel, which has both.
constexpr const char* kApp = "https://app.talvo.example";
constexpr const char* kPexa = "https://pexa.talvo.example";
constexpr const char* kAny = "https://*.talvo.example";
// Shares the path with kPanel, so the host is what makes it miss. It also ends in ".example",
// which means the wildcard has to compare further than the last label.
constexpr const char* kElsewhere = "https://other.example/app/orvanel?standalone=1";
constexpr const char* kDeep = "https://a.b.talvo.example/x";

void BM_Test_App_Match(benchmark::State& s) {
  test(s, kApp, kPanel, true);
}
void BM_Test_App_Miss(benchmark::State& s) {
  test(s, kApp, kElsewhere, false);
}
void BM_Test_Pexa_Match(benchmark::State& s) {
  test(s, kPexa, "https://pexa.talvo.example/p?q=1", true);
}
// Both hosts lie under talvo.example and differ in the first label only, pexa against app.
void BM_Test_Pexa_Miss(benchmark::State& s) {
  test(s, kPexa, kPanel, false);
}
void BM_Test_Wildcard_Match(benchmark::State& s) {
  // The star has to cover two labels here, "a.b".
  test(s, kAny, kDeep, true);
}
void BM_Test_Wildcard_Miss(benchmark::State& s) {
  test(s, kAny, kElsewhere, false);
}

// Defining a function does not run it; a new case has to be registered here as well.
BENCHMARK(BM_Parse_PanelAddress);
BENCHMARK(BM_Parse_LongPath);
BENCHMARK(BM_Parse_IdnHost);
BENCHMARK(BM_Test_App_Match);
BENCHMARK(BM_Test_App_Miss);
BENCHMARK(BM_Test_Pexa_Match);
BENCHMARK(BM_Test_Pexa_Miss);
BENCHMARK(BM_Test_Wildcard_Match);
BENCHMARK(BM_Test_Wildcard_Miss);

} // namespace

BENCHMARK_MAIN();
