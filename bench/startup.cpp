// Start-up and memory of the real shell beside the floor (raw_webview: one bare WebKit window
// on the same address), run alternately in one X session against one panel server. Each run
// has a fresh HOME and XDG folders (no cache or profile helps either side), the same clean
// environment, one session bus and the same run-in-hostns wrapper; the shell starts with no
// argument and TALVO_SHARED_SIGNIN=0, raw_webview with the panel start address. Per run:
//   - time from the start to the server seeing GET /app/orvanel;
//   - time from the start to the page's load report;
//   - memory of the process tree (the UI process and WebKit's helpers, found by process group
//     and by walking /proc for descendants), read when the report arrives: the sum of VmHWM
//     (each process's peak), the sum of VmRSS and the sum of Pss (shared pages split).
// Needs Xvfb and openbox; run it as root like the window tests.
//
//   ninja -C build startup_bench && build/bench/startup_bench [RUNS]
#include "tests/support/child.hpp"
#include "tests/support/files.hpp"
#include "tests/support/panel_server.hpp"
#include "tests/support/shell_process.hpp"
#include "tests/support/x_session.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <talvo/settings.hpp>
#include <thread>
#include <vector>

using namespace talvo::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRunTimeout = std::chrono::seconds(60);

// The page reports its load event with the run it was served for, so that a late report of
// an earlier run can never count for the current one.
std::string page_for_run(int run) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Orvanel</title></head>
<body style="margin:0;background:#1e90ff"><script>
addEventListener('load', () => {
  const n = performance.getEntriesByType('navigation')[0];
  fetch('/bench/loaded', {method: 'POST', body: JSON.stringify({
    run: )" +
         std::to_string(run) +
         R"(, shellApi: typeof window.__TALVO_SHELL__ === 'object',
    domContentLoaded: n ? n.domContentLoadedEventStart : null,
    load: n ? n.loadEventStart : null})});
});
</script></body></html>)";
}

struct ProcInfo {
  int pid = 0;
  std::string name;
  double hwm_kib = 0, rss_kib = 0, pss_kib = 0;
};

struct Memory {
  double hwm_mib = 0, rss_mib = 0, pss_mib = 0;
  std::vector<ProcInfo> procs;
};

// A "Name:   123 kB" line of a /proc status-like file, in KiB; 0 when absent.
double kib_field(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return 0;
}

// The process group led by `root` and every descendant of `root`, root first.
std::vector<int> process_tree(int root) {
  std::map<int, int> parent;
  std::set<int> found = {root};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    const int pid = std::stoi(name);
    parent[pid] = ppid;
    if (pgrp == root) found.insert(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (found.contains(ppid) && found.insert(pid).second) grew = true;
    }
  }
  std::vector<int> out = {root};
  for (int pid : found)
    if (pid != root) out.push_back(pid);
  return out;
}

Memory sample_memory(int root) {
  Memory m;
  for (int pid : process_tree(root)) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    const std::string status = read_text(dir / "status");
    if (status.empty()) continue; // gone meanwhile
    ProcInfo p{.pid = pid,
               .name = read_text(dir / "comm"),
               .hwm_kib = kib_field(status, "VmHWM"),
               .rss_kib = kib_field(status, "VmRSS"),
               .pss_kib = kib_field(read_text(dir / "smaps_rollup"), "Pss")};
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    m.hwm_mib += p.hwm_kib / 1024;
    m.rss_mib += p.rss_kib / 1024;
    m.pss_mib += p.pss_kib / 1024;
    m.procs.push_back(std::move(p));
  }
  return m;
}

// What the server saw of the run in progress.
struct RunState {
  std::mutex mu;
  int run = -1;
  int root = 0;
  Clock::time_point started;
  std::optional<Clock::time_point> get_at;
  std::optional<Clock::time_point> load_at;
  Json report;
  Memory memory;
};

struct RunResult {
  double get_ms = 0, load_ms = 0;
  Memory memory;
  Json report;
};

enum class Side { Shell, Raw };

const char* side_name(Side s) {
  return s == Side::Shell ? "shell" : "raw";
}

// Kills the whole tree, helpers that left the group included, and reaps what is ours.
void kill_tree(std::unique_ptr<ShellProcess> proc) {
  const auto pids = process_tree(proc->pid());
  for (int pid : pids)
    ::kill(pid, SIGKILL);
  proc.reset(); // kills the group and reaps the leader
  wait_until(
      [&] {
        bool alive = false;
        for (int pid : pids) {
          waitpid(pid, nullptr, WNOHANG); // orphans come to us: the harness is a subreaper
          if (::kill(pid, 0) == 0) alive = true;
        }
        return !alive;
      },
      std::chrono::seconds(10));
}

Result<RunResult> run_once(const XSession& x, const PanelServer& server, const std::string& bus,
                           RunState& state, int run, Side side) {
  const std::string name = std::string(side_name(side)) + "-" + std::to_string(run);
  ShellOptions options{.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}}, .name = name};
  if (side == Side::Raw) {
    options.binary = TALVO_RAW_WEBVIEW;
    options.args = {std::string(talvo::settings::kPanelUrl)};
  }
  {
    std::lock_guard lock(state.mu);
    state.run = run;
    state.root = 0;
    state.get_at.reset();
    state.load_at.reset();
    state.report = Json();
    state.memory = {};
    state.started = Clock::now();
  }
  auto proc = ShellProcess::start(x, server, std::move(options));
  if (!proc) return std::unexpected(proc.error());
  {
    std::lock_guard lock(state.mu);
    state.root = (*proc)->pid();
  }
  const bool loaded = wait_until(
      [&] {
        std::lock_guard lock(state.mu);
        return state.load_at.has_value();
      },
      kRunTimeout);
  const std::string err = (*proc)->stderr_text();
  kill_tree(std::move(*proc));
  std::lock_guard lock(state.mu);
  if (!loaded)
    return std::unexpected(name + ": no load report within 60 s (GET seen: " +
                           (state.get_at ? "yes" : "no") + "); standard error:\n" + err);
  if (!state.get_at) return std::unexpected(name + ": a report without GET /app/orvanel");
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - state.started).count();
  };
  return RunResult{.get_ms = ms(*state.get_at),
                   .load_ms = ms(*state.load_at),
                   .memory = state.memory,
                   .report = state.report};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) return fail("usage: startup_bench [RUNS >= 1]");

  auto x = XSession::start();
  if (!x) return fail(x.error());
  auto server = PanelServer::start();
  if (!server) return fail(server.error());

  // One session bus for every run, as on a desktop. Without one, GLib autolaunches a bus per
  // process through dbus-launch, which daemonizes out of the tree and outlives the run.
  TempDir bus_dir("talvo-startup-bus");
  const fs::path socket = bus_dir.path() / "bus";
  auto bus = Child::start(
      {.argv = {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()}});
  if (!bus) return fail(bus.error());
  if (!wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(10)))
    return fail("dbus-daemon gives no socket");
  const std::string bus_address = "unix:path=" + socket.string();

  RunState state;
  (*server)->handle("/app/orvanel", [&state](const HttpRequest&) {
    std::lock_guard lock(state.mu);
    if (!state.get_at) state.get_at = Clock::now();
    return HttpResponse{.body = page_for_run(state.run)};
  });
  (*server)->handle("/bench/loaded", [&state](const HttpRequest& req) {
    const auto now = Clock::now();
    Json j = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(state.mu);
    if (req.method == "POST" && !j.is_discarded() && j.value("run", -2) == state.run &&
        !state.load_at && state.root != 0) {
      state.memory = sample_memory(state.root);
      state.report = std::move(j);
      state.load_at = now; // last, so that the main thread sees a complete record
    }
    return HttpResponse{.status = 204, .content_type = "text/plain"};
  });

  // The wrapper alone (run-in-hostns with a program that exits at once), for scale.
  std::vector<double> wrapper_ms;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto p = ShellProcess::start(**x, **server,
                                 {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address}},
                                  .name = "wrapper",
                                  .binary = "/bin/true"});
    if (!p) return fail(p.error());
    if (!(*p)->wait_exit(std::chrono::seconds(10))) return fail("run-in-hostns /bin/true hangs");
    wrapper_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  std::map<Side, std::vector<RunResult>> results;
  int run = 0;
  for (int i = -1; i < runs; ++i) { // i == -1: one warm-up of each side, not counted
    for (Side side : {Side::Shell, Side::Raw}) {
      auto r = run_once(**x, **server, bus_address, state, run++, side);
      if (!r) return fail(r.error());
      const bool api = r->report.value("shellApi", false);
      if (api != (side == Side::Shell))
        return fail(std::string(side_name(side)) + ": the page API is " +
                    (api ? "present" : "missing"));
      std::fprintf(stderr,
                   "%s %-5s GET %7.1f ms  load %7.1f ms  HWM %6.1f  RSS %6.1f  PSS %6.1f "
                   "MiB  %zu processes\n",
                   i < 0 ? "warm-up" : "run    ", side_name(side), r->get_ms, r->load_ms,
                   r->memory.hwm_mib, r->memory.rss_mib, r->memory.pss_mib, r->memory.procs.size());
      if (i >= 0) results[side].push_back(std::move(*r));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::printf("\n%d runs per side, alternating, after one warm-up each; fresh HOME and XDG "
              "folders per run (cold profile and cache on both sides).\n",
              runs);
  std::printf("Times from fork of run-in-hostns (the wrapper alone takes %.1f ms to run "
              "/bin/true); memory summed over the process tree at the load report.\n",
              median(wrapper_ms));
  std::printf("Pss splits shared pages with every process that maps them, other WebKit programs "
              "on the machine included: it moves with their number.\n\n");
  std::printf("%-30s | %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "figure", "shell", "min", "max",
              "raw", "min", "max", "ratio", "pairwise");
  std::printf("%-30s | %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "", "median", "", "", "median", "",
              "", "of med.", "median");
  struct Figure {
    const char* name;
    double (*get)(const RunResult&);
  };
  const Figure figures[] = {
      {"GET /app/orvanel (ms)", [](const RunResult& r) { return r.get_ms; }},
      {"load report (ms)", [](const RunResult& r) { return r.load_ms; }},
      {"GET to load (ms)", [](const RunResult& r) { return r.load_ms - r.get_ms; }},
      {"peak, sum of VmHWM (MiB)", [](const RunResult& r) { return r.memory.hwm_mib; }},
      {"sum of VmRSS at report (MiB)", [](const RunResult& r) { return r.memory.rss_mib; }},
      {"sum of Pss at report (MiB)", [](const RunResult& r) { return r.memory.pss_mib; }},
      {"processes", [](const RunResult& r) { return static_cast<double>(r.memory.procs.size()); }},
  };
  for (const auto& f : figures) {
    std::vector<double> s, w, pair;
    for (int i = 0; i < runs; ++i) {
      s.push_back(f.get(results[Side::Shell][i]));
      w.push_back(f.get(results[Side::Raw][i]));
      pair.push_back(s.back() / w.back());
    }
    std::printf("%-30s | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f | %8.2f %8.2f\n", f.name, median(s),
                *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()),
                median(w), *std::min_element(w.begin(), w.end()),
                *std::max_element(w.begin(), w.end()), median(s) / median(w), median(pair));
  }

  // Where the memory sits, from the last run of each side.
  for (Side side : {Side::Shell, Side::Raw}) {
    std::printf("\n%s, last run, per process (MiB):", side_name(side));
    for (const auto& p : results[side].back().memory.procs)
      std::printf("  %s %d: HWM %.1f RSS %.1f PSS %.1f;", p.name.c_str(), p.pid, p.hwm_kib / 1024,
                  p.rss_kib / 1024, p.pss_kib / 1024);
    std::printf("\n");
  }
  return 0;
}
