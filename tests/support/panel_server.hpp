// The maker's application server for window tests: HTTPS with the fixture certificate
// (app.talvo.example, pexa.talvo.example, *.talvo.example, other.example) on port 443 of a
// loopback address of its own, so that parallel test processes never meet. Every request is
// logged and waitable; pages report back by POSTing JSON to /report.
#pragma once

#include "tests/support/files.hpp"
#include "tests/support/http_request.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace talvo::test {

using Json = nlohmann::json;

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// What pages include (in a <script>) to talk back. It defines:
//   tvReport(x)                 POST x as JSON to /report; gives the fetch promise
//   tvErrorText(e)              the text of a rejection (a string as is, else its message)
//   tvInvoke(cmd, args)         one core.invoke: {cmd, ok: true, value} or {cmd, ok: false, error}
//   tvInvokeAll(calls)          [[cmd, args], ...] in order, each as tvInvoke
//   tvInvokeAndReport(tag, calls)  tvInvokeAll, then tvReport({tag, results})
//   tvListenAndReport(name, tag)   event.listen(name): each event as tvReport({tag, event});
//                               the listen outcome itself as {tag: tag + ':listen', ok, error}
// and reports uncaught errors and rejections as {tag: "page-error", message}.
extern const std::string_view kReportScript;

// A whole page: kReportScript in the head, a body filled with `background` (a CSS colour, so
// that a screenshot can find the page) and `script` run at the end of the body.
std::string panel_page(std::string_view script, std::string_view background = "#1e90ff");

class PanelServer {
public:
  // Binds port 443 on the first free address of 127.0.0.40 to 127.0.0.250 (starting at a
  // place chosen by the process id) and serves on a thread of its own. Errors: the fixture
  // certificate cannot be loaded, or no address is free.
  static Result<std::unique_ptr<PanelServer>> start();
  ~PanelServer(); // stops serving
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  const std::string& address() const { return address_; } // e.g. "127.0.0.41"

  // GET of `path` (query ignored) on any host answers the page.
  void page(const std::string& path, std::string html);
  // Any method on `path` runs the handler; replaces an earlier page or handler of the path.
  void handle(const std::string& path, Handler handler);

  // All requests so far, oldest first (reports included).
  std::vector<HttpRequest> requests() const;
  // The first request, old or new, that satisfies the predicate, once there is one. The
  // predicate runs under the server's lock: it must not call the server.
  std::optional<HttpRequest> wait_request(const std::function<bool(const HttpRequest&)>& pred,
                                          std::chrono::milliseconds timeout) const;

  // Reports so far, oldest first; a body that is no JSON comes as {"unparsable": body}.
  std::vector<Json> reports() const;
  std::optional<Json> wait_report(const std::function<bool(const Json&)>& pred,
                                  std::chrono::milliseconds timeout) const;
  // The first report whose "tag" is `tag`.
  std::optional<Json> wait_report(std::string_view tag, std::chrono::milliseconds timeout) const;
  // The first `count` reports with that tag, oldest first; fewer when the time-out passes.
  std::vector<Json> wait_reports(std::string_view tag, std::size_t count,
                                 std::chrono::milliseconds timeout) const;

private:
  PanelServer() = default;
  HttpResponse dispatch(const HttpRequest& req);

  std::unique_ptr<httplib::SSLServer> server_;
  std::string address_;
  std::thread thread_;
  std::ofstream log_file_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> log_;
  std::vector<Json> reports_;
};

} // namespace talvo::test
