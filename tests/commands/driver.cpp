/*
 * Feeds JavaScript steps to panel pages over HTTP and collects their outcomes. A step is queued
 * under a page name with a fresh number, handed out by the /drive handler to that page's next
 * poll, and run there. The outcome comes back as a report tagged with the step's number, which the
 * waiting side looks up on the server. Test threads and request handlers share one queue object,
 * guarded by its mutex.
 */
#include "tests/commands/driver.hpp"

namespace talvo::test {
namespace {

// The page's loop: fetch a step, run it, report it, again. A step that never ends (the window
// closed under it) simply reports nothing. The polls go to a host of their own: WebKit opens
// only a few connections per host, and many waiting polls would starve the pages' own loads.
constexpr std::string_view kDriverScript = R"JS(
(async () => {
  const as = new URLSearchParams(location.search).get('as') || 'main';
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await tvReport({tag: 'ready:' + as, href: location.href});
  for (;;) {
    let step = null;
    try {
      const r = await fetch('https://x.talvo.example/drive?as=' + encodeURIComponent(as),
                            {cache: 'no-store'});
      if (r.status === 200) step = await r.json();
    } catch (e) {
      await sleep(200);
    }
    if (!step) continue;
    let out;
    try {
      const value = await new AsyncFunction(step.js)();
      out = {ok: true, value: value === undefined ? null : value};
    } catch (e) {
      out = {ok: false, error: tvErrorText(e)};
    }
    await tvReport(Object.assign({tag: 'step:' + step.seq}, out));
  }
})();
)JS";

// Gives the first match as it stands, without percent-decoding: "/drive?as=ops" yields "ops". A
// missing name and an empty value both give an empty string.
std::string query_value(const std::string& target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  // When the last pair ends at rest.size(), start becomes size + 1 and the loop stops.
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

} // namespace

std::string driven_page(std::string_view background) {
  return panel_page(kDriverScript, background);
}

PageDriver::PageDriver(PanelServer& server) : server_(server), q_(std::make_shared<Queue>()) {
  // The handler holds its own reference to the queue, so a poll still waiting when the driver is
  // destroyed keeps valid memory.
  server_.handle("/drive", [q = q_](const HttpRequest& req) {
    std::string as = query_value(req.target, "as");
    if (as.empty()) as = "main";
    std::unique_lock lock(q->mu);
    // Short polls keep within the server's keep-alive time.
    q->cv.wait_for(lock, std::chrono::milliseconds(800),
                   [&] { return q->closed || !q->steps[as].empty(); });
    auto& steps = q->steps[as];
    if (q->closed || steps.empty())
      return HttpResponse{.status = 204,
                          .content_type = "text/plain",
                          .body = {},
                          .headers = {{"Access-Control-Allow-Origin", "*"}}};
    // Moved out before pop_front, which destroys the element that steps.front() refers to.
    auto [seq, code] = std::move(steps.front());
    steps.pop_front();
    return HttpResponse{
        .status = 200,
        .content_type = "application/json",
        .body = Json{{"seq", seq}, {"js", code}}.dump(),
        .headers = {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}}};
  });
}

PageDriver::~PageDriver() {
  {
    // Setting the flag under the mutex keeps a poll from missing it between testing its condition
    // and going to sleep.
    std::lock_guard lock(q_->mu);
    q_->closed = true;
  }
  q_->cv.notify_all();
}

int PageDriver::post(const std::string& as, const std::string& code) {
  int seq = 0;
  {
    std::lock_guard lock(q_->mu);
    // One counter serves every page, so a step's tag is unique within this driver.
    seq = q_->next_seq++;
    q_->steps[as].emplace_back(seq, code);
  }
  // Polls of all pages wait on one condition variable; waking just one could pick a page without a
  // step.
  q_->cv.notify_all();
  return seq;
}

// The timeout also covers time spent in the queue. Running out does not withdraw the step, which
// may still run later.
std::optional<Json> PageDriver::wait_step(int seq, std::chrono::milliseconds timeout) {
  return server_.wait_report("step:" + std::to_string(seq), timeout);
}

std::optional<Json> PageDriver::run(const std::string& as, const std::string& code,
                                    std::chrono::milliseconds timeout) {
  return wait_step(post(as, code), timeout);
}

std::optional<Json> PageDriver::invoke(const std::string& as, const std::string& cmd,
                                       const Json& args, std::chrono::milliseconds timeout) {
  // Both arguments become JSON literals, so quotes in them cannot break the script.
  auto r = run(as, "return await tvInvoke(" + js(cmd) + ", " + js(args) + ");", timeout);
  if (!r) return std::nullopt;
  // This "ok" tells whether the step itself threw; tvInvoke's own answer, with its own "ok", lies
  // in "value".
  if (!(*r)["ok"].get<bool>()) return Json{{"cmd", cmd}, {"ok", false}, {"error", (*r)["error"]}};
  return (*r)["value"];
}

std::optional<Json> PageDriver::wait_ready(const std::string& as,
                                           std::chrono::milliseconds timeout) {
  return server_.wait_report("ready:" + as, timeout);
}

} // namespace talvo::test
