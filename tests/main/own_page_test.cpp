// The own-page rule on the address of the calling document, through the real is_own_page.
#include "src/main/dispatch.hpp"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <talvo/settings.hpp>

namespace talvo {
namespace {

TEST(OwnPage, CallingDocumentTable) {
  const std::string host(settings::kAppHost);
  const std::string sibling(settings::kSiblingHost);
  std::string upper = host;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string label;
    std::string document;
    bool own;
  } rows[] = {
      {"main", "https://" + host + "/app/orvanel?standalone=1&sv=1.0.0.4", true},
      {"main", "https://" + host + "/any/path#frag", true},
      {"main", "https://" + host + ":8443/app/orvanel", true}, // the port is not compared
      {"main", "https://" + upper + "/", true},                // the host is lower-cased
      {"main", "https://user:pw@" + host + "/", true},         // user info is no part of the host
      {"main", "https://" + host + "./", false},               // a trailing dot is another host
      {"main", "https://x." + host + "/", false},              // a subdomain
      {"main", "https://" + sibling + "/", false},             // the sibling product's host
      {"main", "http://" + host + "/", false},
      {"main", "app://localhost/index.html", false},
      {"main", "about:blank", false},
      {"main", "", false}, // a handle that comes from no call
      {"Main", "https://" + host + "/", false},
      {"mainx", "https://" + host + "/", false},
      {"talvo-battle-1", "https://" + host + "/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label + " " + row.document);
    EXPECT_EQ(is_own_page(shell::WindowHandle(row.label, 1, row.document)), row.own);
  }
}

} // namespace
} // namespace talvo
