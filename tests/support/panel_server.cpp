/*
 * Runs an HTTPS server inside the test process and records what the pages under test send it.
 * httplib's pool threads pass each request through dispatch, which logs it and then either stores
 * a report or runs the handler registered for the path. Meanwhile the test's thread reads or polls
 * the same vectors, so mu_ guards the log, the reports, the routes and the writes to the log file.
 * The address has to be bound before the serving thread starts, and that thread has to end before
 * the members it uses are destroyed.
 */
#include "tests/support/panel_server.hpp"

#include <httplib.h>
#include <unistd.h>

namespace talvo::test {

// A rejected command becomes an ordinary result with ok false, so one failure does not end the
// loop in invokeAll. An undefined value is turned into null because JSON.stringify drops undefined
// members, and the report would then lack its value key.
const std::string_view kReportScript = R"JS((function () {
  const post = (x) => fetch('/report', {method: 'POST', body: JSON.stringify(x)});
  const errorText = (e) => typeof e === 'string' ? e
      : (e && typeof e.message === 'string' ? e.message : String(e));
  const invoke = async (cmd, args) => {
    try {
      const value = await window.__TALVO_SHELL__.core.invoke(cmd, args);
      return {cmd, ok: true, value: value === undefined ? null : value};
    } catch (e) {
      return {cmd, ok: false, error: errorText(e)};
    }
  };
  const invokeAll = async (calls) => {
    const results = [];
    for (const [cmd, args] of calls) results.push(await invoke(cmd, args));
    return results;
  };
  window.tvReport = post;
  window.tvErrorText = errorText;
  window.tvInvoke = invoke;
  window.tvInvokeAll = invokeAll;
  window.tvInvokeAndReport = async (tag, calls) => {
    const results = await invokeAll(calls);
    await post({tag, results});
    return results;
  };
  window.tvListenAndReport = async (name, tag) => {
    try {
      await window.__TALVO_SHELL__.event.listen(name, (event) => post({tag, event}));
      await post({tag: tag + ':listen', ok: true});
    } catch (e) {
      await post({tag: tag + ':listen', ok: false, error: errorText(e)});
    }
  };
  window.addEventListener('error', (e) =>
      post({tag: 'page-error', message: String(e.message), at: e.filename + ':' + e.lineno}));
  window.addEventListener('unhandledrejection', (e) =>
      post({tag: 'page-error', message: errorText(e.reason)}));
})();
)JS";

// The report script stands in the head so that its helpers and error listeners exist before the
// body's script runs. Both arguments go in unescaped: a "</script>" inside the script text would
// end the element early.
std::string panel_page(std::string_view script, std::string_view background) {
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>panel</title>\n"
                     "<style>html, body { margin: 0; width: 100%; height: 100%; background: ";
  html += background;
  html += "; }</style>\n<script>\n";
  html += kReportScript;
  html += "</script></head>\n<body><script>\n";
  html += script;
  html += "\n</script></body></html>\n";
  return html;
}

Result<std::unique_ptr<PanelServer>> PanelServer::start() {
  std::unique_ptr<PanelServer> s(new PanelServer());
  const auto cert = fixtures_dir() / "server.pem";
  const auto key = fixtures_dir() / "server.key";
  s->server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!s->server_->is_valid()) return std::unexpected("cannot load " + cert.string());
  // WebKit keeps several connections open per host; each holds a pool thread.
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle kept-alive connection gives its pool thread back after two seconds.
  s->server_->set_keep_alive_timeout(2);

  // The object lives on the heap, so this pointer stays good when the unique_ptr is moved out to
  // the caller. The destructor joins the serving thread before the object goes.
  PanelServer* self = s.get();
  auto serve = [self](const httplib::Request& in, httplib::Response& out) {
    const HttpResponse res = self->dispatch(received(in));
    out.status = res.status;
    for (const auto& [k, v] : res.headers)
      out.set_header(k, v);
    out.set_content(res.body, res.content_type);
  };
  auto& srv = *s->server_;
  // The patterns match any path, which leaves routing to dispatch. httplib also sends HEAD
  // requests to the Get handlers, hence the check for HEAD in page().
  srv.Get(".*", serve);
  srv.Post(".*", serve);
  srv.Put(".*", serve);
  srv.Patch(".*", serve);
  srv.Delete(".*", serve);
  srv.Options(".*", serve);

  // Without SO_REUSEPORT (httplib's default), a bind fails on an address another test's server
  // holds, so parallel tests never share one. 100-119 belong to the sign-in tests' own servers.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  constexpr int kFirst = 40, kLast = 250;
  const int span = kLast - kFirst + 1;
  const int offset = static_cast<int>(getpid() % span);
  for (int i = 0; i < span && s->address_.empty(); ++i) {
    const int last = kFirst + (offset + i) % span;
    if (last >= 100 && last <= 119) continue;
    const std::string addr = "127.0.0." + std::to_string(last);
    // The bind is itself the test for a free address, so no other process can take it between a
    // check and its use. A process that may not bind port 443 fails here on each address and ends
    // with the same "no free address" error.
    if (srv.bind_to_port(addr, 443)) s->address_ = addr;
  }
  if (s->address_.empty()) return std::unexpected("no free address for port 443 in 127.0.0.40-250");
  s->log_file_.open(artifact_dir() / "server.log", std::ios::app);
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // listen_after_bind blocks until the server is stopped, hence the thread. The wait matters for
  // the destructor: httplib's stop() has no effect on a server that is not running yet, and the
  // join after it would then not return.
  wait_until([self] { return self->server_->is_running(); }, std::chrono::seconds(5));
  return s;
}

// stop() makes listen_after_bind return, which lets the join finish. When start() gave up early
// there is no thread to join, and joinable() covers that case.
PanelServer::~PanelServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void PanelServer::page(const std::string& path, std::string html) {
  // The handler owns the HTML, so the caller's string need not outlive the call.
  handle(path, [html = std::move(html)](const HttpRequest& req) {
    HttpResponse res;
    if (req.method != "GET" && req.method != "HEAD")
      res.status = 405;
    else
      res.body = html;
    return res;
  });
}

void PanelServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

// The handler is copied under the lock but run after its release, so it may call the server back,
// and a slow one does not hold up other requests. Handlers can run on several pool threads at once
// and must guard what they share. As each request runs a fresh copy, state that a handler captured
// by value does not carry over to the next request.
HttpResponse PanelServer::dispatch(const HttpRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Logging comes before routing, so requests() also shows those answered with 404.
    log_.push_back(req);
    if (log_file_) log_file_ << req.method << " " << req.host << " " << req.target << std::endl;
    if (req.path == "/report") {
      if (req.method == "POST") {
        // With exceptions turned off, parse marks bad input as discarded instead of throwing: the
        // body "hi" without quotes is stored as {"unparsable": "hi"}.
        Json j = Json::parse(req.body, nullptr, false);
        if (j.is_discarded()) j = Json{{"unparsable", req.body}};
        if (log_file_) log_file_ << "  report " << j.dump() << std::endl;
        reports_.push_back(std::move(j));
      }
      // Other methods, such as a preflight OPTIONS, get this answer too but add no report. The
      // return comes before the route lookup, so a handler registered for /report is not reached.
      return {.status = 204,
              .content_type = "text/plain",
              .body = {},
              .headers = {{"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Methods", "POST"},
                          {"Access-Control-Allow-Headers", "Content-Type"}}};
    }
    if (const auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
  }
  if (!handler)
    return {.status = 404, .content_type = "text/plain", .body = "not found\n", .headers = {}};
  return handler(req);
}

std::vector<HttpRequest> PanelServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<HttpRequest>
PanelServer::wait_request(const std::function<bool(const HttpRequest&)>& pred,
                          std::chrono::milliseconds timeout) const {
  return wait_first(mu_, log_, pred, timeout);
}

std::vector<Json> PanelServer::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::optional<Json> PanelServer::wait_report(const std::function<bool(const Json&)>& pred,
                                             std::chrono::milliseconds timeout) const {
  return wait_first(mu_, reports_, pred, timeout);
}

std::optional<Json> PanelServer::wait_report(std::string_view tag,
                                             std::chrono::milliseconds timeout) const {
  // A page may post any JSON, even a bare number, and value() throws on anything but an object, so
  // is_object() has to come first.
  return wait_report(
      [tag](const Json& j) { return j.is_object() && j.value("tag", std::string()) == tag; },
      timeout);
}

} // namespace talvo::test

namespace talvo::test {

std::vector<Json> PanelServer::wait_reports(std::string_view tag, std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::vector<Json> found;
  wait_until(
      [&] {
        std::lock_guard lock(mu_);
        // Each poll collects afresh from the oldest report, so nothing is counted twice. After a
        // time-out the matches of the last poll remain in found and are returned.
        found.clear();
        for (const auto& r : reports_) {
          if (r.is_object() && r.value("tag", std::string()) == tag) found.push_back(r);
          if (found.size() == count) return true;
        }
        return false;
      },
      timeout);
  return found;
}

} // namespace talvo::test
