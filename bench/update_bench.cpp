// Self-update hot paths: decoding a base64 piece (beside memcpy of the same bytes, the floor)
// and checking the signature of a 100 MiB installer.
#include "src/main/installer_signature.hpp"
#include "src/main/update.hpp"
#include "tests/support/base64.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

using talvo::test::base64;

// One 1 MiB piece, as a page sends it.
const std::string& piece() {
  static const std::string p = base64(random_bytes(1 << 20));
  return p;
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string& in = piece();
  for (auto _ : state) {
    auto out = talvo::update::decode_base64(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecodeBase64);

// The same piece with a line break every 76 symbols (the slow, symbol-by-symbol path).
void BM_DecodeBase64Wrapped(benchmark::State& state) {
  std::string in;
  for (std::size_t i = 0; i < piece().size(); i += 76)
    in.append(piece(), i, 76).push_back('\n');
  for (auto _ : state) {
    auto out = talvo::update::decode_base64(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecodeBase64Wrapped);

// Floor: copying the base64 text into a fresh buffer of the decoded size.
void BM_MemcpySameBytes(benchmark::State& state) {
  const std::string& in = piece();
  for (auto _ : state) {
    std::string out;
    out.resize_and_overwrite(in.size(), [&](char* p, std::size_t n) {
      std::memcpy(p, in.data(), n);
      return n;
    });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_MemcpySameBytes);

void BM_VerifyInstaller100MiB(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "talvo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  const fs::path file = dir / "Talvo.AppImage";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block = random_bytes(1 << 20);
    for (int i = 0; i < 100; ++i)
      out << block;
  }
  auto signed_ok = talvo::installer_signature::sign(file, TALVO_FIXTURE_KEY);
  if (!signed_ok) {
    state.SkipWithError(signed_ok.error().c_str());
    return;
  }
  const std::string pub = TALVO_FIXTURE_PUB_HEX;
  for (auto _ : state) {
    auto r = talvo::installer_signature::verify(file, pub);
    if (!r) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
  fs::remove_all(dir);
}
BENCHMARK(BM_VerifyInstaller100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
