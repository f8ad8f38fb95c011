/*
 * Copies what httplib parsed into a plain record that a test can keep after the exchange is over,
 * with header lookups that ignore case.
 */
#include "tests/support/http_request.hpp"

#include <httplib.h>
#include <strings.h>

namespace talvo::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

std::size_t HttpRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers)
    n += same_name(k, name);
  return n;
}

HttpRequest received(const httplib::Request& in) {
  HttpRequest req;
  req.at = std::chrono::steady_clock::now();
  req.method = in.method;
  req.target = in.target;
  req.path = in.path;
  req.body = in.body;
  for (const auto& [k, v] : in.headers)
    req.headers.emplace(k, v);
  req.host = req.header("Host");
  // The last colon starts a port unless a ']' follows it: "[::1]:443" becomes "[::1]", while a
  // bare "[::1]" stays whole.
  if (const auto colon = req.host.rfind(':');
      colon != std::string::npos && req.host.find(']', colon) == std::string::npos)
    req.host.resize(colon);
  return req;
}

} // namespace talvo::test
