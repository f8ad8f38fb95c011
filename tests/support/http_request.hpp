// A request as a test's HTTPS server received it (PanelServer, TlsServer).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace talvo::test {

struct HttpRequest {
  std::string method;
  std::string host;   // the Host header without port
  std::string target; // path and query exactly as sent: "/app/orvanel?standalone=1&sv=1.0.0.4"
  std::string path;   // the path alone, decoded
  std::multimap<std::string, std::string> headers; // names as sent (Cookie included)
  std::string body;
  std::chrono::steady_clock::time_point at; // when the server had read it whole

  // First value, names compared ignoring case; empty when there is none.
  std::string header(std::string_view name) const;
  // How many times the header came, names compared ignoring case.
  std::size_t count(std::string_view name) const;
};

// The record of what httplib read, stamped with the time now.
HttpRequest received(const httplib::Request& in);

} // namespace talvo::test
