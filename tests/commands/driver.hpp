// Remote control of panel pages: every page made by driven_page() long-polls /drive for script
// steps meant for it and reports each step's outcome, so that one shell launch serves many
// independent checks, in several windows, in the order the test gives.
#pragma once

#include "tests/support/panel_server.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::test {

// A panel page that follows the driver. Its name is the `as` query parameter of its address
// ("main" when there is none); it reports {tag: "ready:" + name, href} once loaded.
std::string driven_page(std::string_view background = "#1e90ff");

class PageDriver {
public:
  // Installs /drive on the server. The server must outlive the driver.
  explicit PageDriver(PanelServer& server);
  ~PageDriver(); // releases pages that are still polling

  // Runs `js` as the body of an async function in the page named `as` and gives its outcome:
  // {ok: true, value} or {ok: false, error}. Nothing when no report came within `timeout`.
  std::optional<Json> run(const std::string& as, const std::string& js,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // One core.invoke in that page, as tvInvoke gives it: {cmd, ok, value} or {cmd, ok, error}.
  std::optional<Json> invoke(const std::string& as, const std::string& cmd,
                             const Json& args = Json::object(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Queues a step without waiting; wait_step(seq) collects its outcome.
  int post(const std::string& as, const std::string& js);
  std::optional<Json> wait_step(int seq, std::chrono::milliseconds timeout);

  // The page's ready report, once it has loaded.
  std::optional<Json> wait_ready(const std::string& as,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(40));

private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::deque<std::pair<int, std::string>>> steps;
    int next_seq = 1;
    bool closed = false;
  };
  PanelServer& server_;
  std::shared_ptr<Queue> q_;
};

// The JavaScript text of a value, for building steps.
inline std::string js(const Json& v) {
  return v.dump();
}

} // namespace talvo::test
