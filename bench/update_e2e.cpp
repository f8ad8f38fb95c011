// Self-update end to end through the real shell: a page sends a signed 100 MiB installer in
// 1 MiB base64 pieces, beside the same strings sent to a command that ignores its arguments
// (the channel's floor) and to talvo_update_chunk with no download (channel and decoding, no
// file). Needs Xvfb and openbox; run it as root like the window tests (run-in-hostns).
//
//   ninja -C build update_e2e_bench && build/bench/update_e2e_bench
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_process.hpp"
#include "tests/support/x_session.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace talvo::test;
namespace fs = std::filesystem;

namespace {

// Also the divisor that turns byte counts into MiB in the printed figures.
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kInstallerSize = 100 * kMiB;
// Kept out of the unsigned size, so that signing brings the file to exactly kInstallerSize:
// 104857520 + 80 = 104857600 bytes.
constexpr std::size_t kTrailer = 80; // signature trailer that talvo-sign-installer appends

// The pieces are all encoded before the first timed call, so base64 work in the page counts only
// as prepare. Bytes go to fromCharCode 0x8000 at a time, because engines limit how many arguments
// one call takes. The decode-only pass must come before talvo_update_begin, while no download is
// open; its rejections are counted in refused. Each call is awaited before the next, so the
// figures are for sequential pieces. The wait for progress events ends after 30 s, and a shortfall
// then shows in the printed event count. An exception is reported as error instead of leaving main
// to wait.
constexpr std::string_view kPage = R"JS(
(async () => {
  const S = window.__TALVO_SHELL__;
  const inv = (cmd, args) => S.core.invoke(cmd, args);
  const now = () => performance.now() / 1000;
  const t0 = now();
  const bytes = new Uint8Array(await (await fetch('/installer')).arrayBuffer());
  const pieces = [];
  for (let off = 0; off < bytes.length; off += 1 << 20) {
    const part = bytes.subarray(off, Math.min(off + (1 << 20), bytes.length));
    let bin = '';
    for (let i = 0; i < part.length; i += 0x8000)
      bin += String.fromCharCode.apply(null, part.subarray(i, i + 0x8000));
    pieces.push(btoa(bin));
  }
  const prepare = now() - t0;
  let events = 0;
  await S.event.listen('talvo://update-progress', () => { events++; });
  const time = async (f) => { const t = now(); await f(); return now() - t; };

  await inv('tts_available', {}); // its one probe, outside the timing
  const floor = await time(async () => {
    for (const p of pieces) await inv('tts_available', {data: p});
  });
  let refused = 0;
  const decodeOnly = await time(async () => {
    for (const p of pieces) {
      try { await inv('talvo_update_chunk', {data: p}); } catch (e) { refused++; }
    }
  });
  let path = '';
  const begin = await time(() => inv('talvo_update_begin',
                                      {filename: 'Bench-Setup.AppImage', total: bytes.length}));
  const send = await time(async () => {
    for (const p of pieces) await inv('talvo_update_chunk', {data: p});
  });
  const t1 = now();
  while (events < pieces.length && now() - t1 < 30) await new Promise((r) => setTimeout(r, 10));
  const eventsWait = now() - t1;
  const install = await time(async () => { path = await inv('talvo_update_install', {}); });
  await tvReport({tag: 'bench', size: bytes.length, pieces: pieces.length,
                  base64: pieces.reduce((n, p) => n + p.length, 0), prepare, floor, decodeOnly,
                  refused, begin, send, eventsWait, install, events, path});
})().catch((e) => tvReport({tag: 'bench', error: tvErrorText(e)}));
)JS";

// Returns 1 so that main can report and leave in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "update_e2e_bench: %s\n", what.c_str());
  return 1;
}

} // namespace

// Builds and signs the installer, serves it with the page, starts the shell, then turns the page's
// one report into the table. The handlers are registered before the shell starts, since it asks
// for the page on its own.
int main() {
  auto x = XSession::start();
  if (!x) return fail(x.error());
  auto server = PanelServer::start();
  if (!server) return fail(server.error());
  // Declared before the shell, so it is destroyed after it: the folder outlives the process that
  // uses it as TMPDIR.
  TempDir tmp("talvo-update-e2e");

  // A script that runs with 100 MiB of ballast after its end, then the signature trailer.
  const fs::path mark = tmp.path() / "installer-started";
  const fs::path source = tmp.path() / "Bench-Setup.AppImage";
  // The redirection creates an empty mark file, the sign that the installer really ran. The exit
  // line stops sh before it reaches the ballast, which would otherwise be read as commands.
  std::string bytes = "#!/bin/sh\n: > " + sh_quote(mark.string()) + "\nexit 0\n";
  // A fixed seed gives the same ballast on each run.
  std::mt19937_64 rng(7);
  while (bytes.size() < kInstallerSize - kTrailer)
    bytes.push_back(static_cast<char>(rng()));
  bytes.resize(kInstallerSize - kTrailer);
  if (!write_text(source, bytes)) return fail("cannot write " + source.string());
  // The line goes through a shell, so each path is quoted. The tool signs the file in place, which
  // is why source is read back below.
  const std::string sign = sh_quote(TALVO_SIGN_TOOL) + " --key " +
                           sh_quote((fixtures_dir() / "installer-ed25519.key").string()) + " " +
                           sh_quote(source.string());
  if (std::system(sign.c_str()) != 0) return fail("signing failed");
  std::string installer = read_text(source);
  // Guards the trailer size assumed above. With exactly 100 MiB the page cuts 100 full pieces and
  // no short last one.
  if (installer.size() != kInstallerSize) return fail("installer is not 100 MiB");

  (*server)->handle("/installer", [installer = std::move(installer)](const HttpRequest&) {
    // The body is copied for each request, as the handler keeps its own for later ones.
    return HttpResponse{.content_type = "application/octet-stream", .body = installer};
  });
  (*server)->page("/app/orvanel", panel_page(kPage));

  auto shell = ShellProcess::start(**x, **server, {.env = {{"TMPDIR", tmp.path().string()}}});
  if (!shell) return fail(shell.error());
  const auto r = (*server)->wait_report("bench", std::chrono::minutes(10));
  // Taken as soon as the report is in, so that exit_after measures the shell's shutdown and not
  // the checks in between.
  const auto reported = std::chrono::steady_clock::now();
  if (!r) return fail("no report from the page; shell standard error:\n" + (*shell)->stderr_text());
  if (r->contains("error")) return fail("page: " + (*r)["error"].get<std::string>());
  // Empty if the shell still runs after 10 s; that is printed below and makes the program return
  // 1.
  const auto code = (*shell)->wait_exit(std::chrono::seconds(10));
  const double exit_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - reported).count();

  // For 100 pieces, base64 holds 100 * 1398104 characters, so b64 is about 133.3 against 100 for
  // mib.
  const double mib = static_cast<double>((*r)["size"].get<std::uint64_t>()) / kMiB;
  const double b64 = static_cast<double>((*r)["base64"].get<std::uint64_t>()) / kMiB;
  const double floor = (*r)["floor"], decode = (*r)["decodeOnly"], send = (*r)["send"];
  const double begin = (*r)["begin"], install = (*r)["install"];
  // The wait for events counts, as the update is not over for the page before it; prepare does
  // not.
  const double e2e = begin + send + (*r)["eventsWait"].get<double>() + install;

  std::printf("installer %.0f MiB in %d pieces of 1 MiB (%.1f MiB of base64 text); page-side "
              "fetch and encoding %.2f s (not counted)\n",
              mib, (*r)["pieces"].get<int>(), b64, (*r)["prepare"].get<double>());
  std::printf("%-48s %9s %12s %12s\n", "", "seconds", "MiB/s inst.", "MiB/s base64");
  // Both rates share the same seconds: 2 s would give 50.0 MiB/s of installer and 66.7 MiB/s of
  // base64 text.
  auto row = [&](const char* name, double s) {
    std::printf("%-48s %9.3f %12.1f %12.1f\n", name, s, mib / s, b64 / s);
  };
  row("floor: tts_available with each piece (ignored)", floor);
  row("talvo_update_chunk, no download (decode only)", decode);
  row("talvo_update_chunk with a download (all pieces)", send);
  row("end to end: begin + pieces + events + install", e2e);
  // The floor's time is divided by the measured one, so a smaller ratio is slower: 1 s of floor
  // against 4 s end to end prints 0.25.
  std::printf("ratio end to end / floor: %.2f (pieces alone / floor: %.2f; decode only / floor: "
              "%.2f)\n",
              floor / e2e, floor / send, floor / decode);
  std::printf("begin %.3f s, install (length, size, signature over 100 MiB, launch) %.3f s; "
              "progress events %d of %d; refused without download %d of %d\n",
              begin, install, (*r)["events"].get<int>(), (*r)["pieces"].get<int>(),
              (*r)["refused"].get<int>(), (*r)["pieces"].get<int>());
  // The installer is a process of its own and may write its mark after the shell has gone, hence
  // the wait of up to 5 s.
  std::printf("shell exit code %s, %.3f s after the page reported; installer started: %s\n",
              code ? std::to_string(*code).c_str() : "none (still running)", exit_after,
              wait_until([&] { return fs::exists(mark); }, std::chrono::seconds(5)) ? "yes" : "no");
  // The status depends on the shell's exit code alone; speeds, event counts and the mark file are
  // only printed.
  return code && *code == 0 ? 0 : 1;
}
