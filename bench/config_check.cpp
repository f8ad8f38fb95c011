// The command check alone: what every page command pays before it reaches a handler.
#include "config/context.hpp"

#include <benchmark/benchmark.h>
#include <string>
#include <talvo/settings.hpp>

namespace {

using talvo::config::AclAuthority;

// The tables are built on the first call and kept until the process ends, so the returned
// reference stays valid for every benchmark. If building fails, value() throws and no benchmark
// measures a missing authority.
const AclAuthority& authority() {
  static const auto a = talvo::config::make_authority().value();
  return *a;
}

const talvo::shell::Origin kPanel{false, std::string(talvo::settings::kPanelUrl)};
const talvo::shell::Origin kLocal{true, "app://localhost/index.html"};
// The host sits two labels below the maker domain (a, then b), so a wildcard that took one label
// only would refuse it.
const talvo::shell::Origin kDeep{false, "https://a.b." +
                                            std::string(talvo::settings::kMakerDomain) + "/x"};

// Times one verdict for a fixed key, label and origin. The label serves as both the second and the
// third argument of admits. A verdict other than want marks the run as an error, so a wrong answer
// does not pass as a fast one.
void run(benchmark::State& state, const char* key, const char* window,
         const talvo::shell::Origin& origin, bool want) {
  // Fetched before the loop, so that the first call's table building stays out of the timing.
  const AclAuthority& a = authority();
  for (auto _ : state) {
    bool ok = a.admits(key, window, window, origin);
    benchmark::DoNotOptimize(ok);
    if (ok != want) state.SkipWithError("unexpected verdict");
  }
}

void BM_Check_MainPanelOwnCommand(benchmark::State& s) {
  run(s, "talvo_window_ctl", "main", kPanel, true);
}
void BM_Check_MainPanelCoreCommand(benchmark::State& s) {
  run(s, "plugin:event|listen", "main", kPanel, true);
}
void BM_Check_LocalStubPage(benchmark::State& s) {
  run(s, "plugin:app|version", "main", kLocal, true);
}
void BM_Check_DeepSubdomain(benchmark::State& s) {
  run(s, "tts_speak", "talvo-battle-3", kDeep, true);
}
// Key and origin equal those of MainPanelOwnCommand; just the label differs, so the label alone
// turns the verdict.
void BM_Check_RefusedLabel(benchmark::State& s) {
  run(s, "talvo_window_ctl", "talvo-game", kPanel, false);
}
// Label and origin are the accepted ones here; the key is what gets refused.
void BM_Check_UnknownKey(benchmark::State& s) {
  run(s, "plugin:window|set_size", "main", kPanel, false);
}

// Through the context's std::function, as the window shell calls it.
void BM_Check_ContextFunction(benchmark::State& state) {
  // The context with its assets is built ahead of the loop; what is timed is the call through
  // ctx.check.
  auto ctx = talvo::config::generated_context(talvo::config::embedded_assets()).value();
  for (auto _ : state) {
    bool ok = ctx.check("talvo_window_ctl", "main", "main", kPanel);
    benchmark::DoNotOptimize(ok);
  }
}

// Building the tables (1680 patterns), once per process at start-up.
void BM_BuildAuthority(benchmark::State& state) {
  // Calls make_authority directly, because authority() would build once and then return the same
  // object. Destroying the result at the end of each pass is timed too.
  for (auto _ : state) {
    auto a = talvo::config::make_authority();
    benchmark::DoNotOptimize(a);
  }
}

BENCHMARK(BM_Check_MainPanelOwnCommand);
BENCHMARK(BM_Check_MainPanelCoreCommand);
BENCHMARK(BM_Check_LocalStubPage);
BENCHMARK(BM_Check_DeepSubdomain);
BENCHMARK(BM_Check_RefusedLabel);
BENCHMARK(BM_Check_UnknownKey);
BENCHMARK(BM_Check_ContextFunction);
BENCHMARK(BM_BuildAuthority)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
