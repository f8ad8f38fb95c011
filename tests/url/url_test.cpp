/*
 * Checks the URL parser in two ways: against conformance data read from JSON files, and against
 * short cases written out here. Data cases go through load, which mends the raw text before the
 * JSON reader sees it, and then into loops that parse each input and compare the parts of the
 * result. Where a failure is expected, the case passes when parse gives no URL. The tests share no
 * state, so they can run in any order.
 */
#include "platform/url/host.hpp"
#include "platform/url/url.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using talvo::url::parse;
using talvo::url::Url;

// The data holds lone surrogates, which JSON readers refuse; they become
// U+FFFD, as they would on their way into a URL parser.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stol(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    long unit = unit_at(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      long next = unit_at(i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        // A valid pair is two escapes of six characters. The index moves by 11 because the loop
        // adds the twelfth step.
        out += text.substr(i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      // A low half met here has no high half before it, as pairs are consumed whole above.
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

nlohmann::json load(const std::string& name) {
  std::ifstream in(std::string(TALVO_CONFORMANCE_DIR) + "/" + name);
  // This records the failure but does not stop; the JSON reader then throws on the empty text,
  // which ends the test.
  EXPECT_TRUE(in.good()) << "missing conformance file " << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(replace_lone_surrogates(text));
}

// Every case runs, special or not; none is left out.

TEST(UrlConformance, UrlTestData) {
  const auto data = load("urltestdata.json");
  int run = 0;
  for (const auto& item : data) {
    if (!item.is_object()) continue;
    const std::string input = item["input"];
    std::optional<Url> base;
    if (!item["base"].is_null()) {
      base = parse(item["base"].get<std::string>());
      // Unlike the checks below, this one ends the whole test, not just the current case.
      ASSERT_TRUE(base) << "base of " << input;
    }
    ++run;
    auto url = parse(input, base ? &*base : nullptr);
    const std::string where = "input \"" + input + "\" base " + item["base"].dump();
    if (item.value("failure", false)) {
      // The message is built only when the expectation fails, that is, when there is a URL to
      // dereference.
      EXPECT_FALSE(url) << where << " gave " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "no URL from " << where;
      continue;
    }
    EXPECT_EQ(url->href(), item["href"]) << where;
    if (item.contains("origin")) {
      EXPECT_EQ(url->origin(), item["origin"]) << where;
    }
    EXPECT_EQ(url->protocol(), item["protocol"]) << where;
    EXPECT_EQ(url->username(), item["username"]) << where;
    EXPECT_EQ(url->password(), item["password"]) << where;
    EXPECT_EQ(url->host_and_port(), item["host"]) << where;
    EXPECT_EQ(url->hostname(), item["hostname"]) << where;
    // The data holds the port as text, empty for none, while port() is an optional number.
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", item["port"]) << where;
    EXPECT_EQ(url->pathname(), item["pathname"]) << where;
    EXPECT_EQ(url->search(), item["search"]) << where;
    EXPECT_EQ(url->hash(), item["hash"]) << where;
  }
  // Guards against a cut-down data file, with which the loop would pass having checked little.
  EXPECT_GT(run, 550);
}

TEST(UrlConformance, ToAscii) {
  const auto data = load("toascii.json");
  for (const auto& item : data) {
    if (!item.is_object()) continue;
    const std::string input = item["input"];
    auto url = parse("https://" + input + "/x");
    if (item["output"].is_null()) {
      EXPECT_FALSE(url) << input << " gave " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "no URL from " << input;
      continue;
    }
    EXPECT_EQ(url->hostname(), item["output"]) << input;
    // Shows that the input stayed within the host: a slash or question mark in it would have
    // changed the path.
    EXPECT_EQ(url->pathname(), "/x") << input;
  }
}

// The addresses the shell takes apart.
TEST(UrlShell, PanelAddresses) {
  auto upper = parse("HTTPS://APP.TALVO.EXAMPLE/x");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->scheme(), "https");
  EXPECT_EQ(upper->host(), "app.talvo.example");
  EXPECT_EQ(upper->href(), "https://app.talvo.example/x");

  auto default_port = parse("https://app.talvo.example:443/");
  ASSERT_TRUE(default_port);
  // 443 is the default for https, so it is dropped from both port and origin; 444 below is kept in
  // both.
  EXPECT_EQ(default_port->port(), std::nullopt);
  EXPECT_EQ(default_port->origin(), "https://app.talvo.example");

  auto other_port = parse("https://app.talvo.example:444/");
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->port(), 444);
  EXPECT_EQ(other_port->origin(), "https://app.talvo.example:444");

  auto panel = parse("https://app.talvo.example/app/orvanel?standalone=1&sv=1.0.0.4");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->pathname(), "/app/orvanel");
  EXPECT_EQ(panel->query(), "standalone=1&sv=1.0.0.4");
  EXPECT_EQ(panel->fragment(), std::nullopt);
}

// All-ASCII domains skip IDNA unless a label is an A-label; these are the
// shapes the shared data has few of.
TEST(UrlHost, AsciiDomains) {
  struct Row {
    const char* host;
    std::optional<std::string> hostname; // nullopt: the URL fails
  };
  // Percent escapes are decoded before the host is checked: %42 is B, so A%42c ends as abc, while
  // %2F becomes a slash, which a host may not hold. A last label that is a number makes the host
  // an IPv4 address: 0X7F is 127 and the final dot goes, but five parts are too many.
  const Row rows[] = {
      {"App.Talvo.EXAMPLE", "app.talvo.example"},
      {"app.talvo.example.", "app.talvo.example."},
      {"APP..TALVO.EXAMPLE..", "app..talvo.example.."},
      {"XN--ZCA.Talvo.example", "xn--zca.talvo.example"},
      {"app.Xn--a.example", std::nullopt},  // not valid Punycode
      {"AXN--B.example", "axn--b.example"}, // "xn--" inside a label is plain text
      {"A%42c.example", "abc.example"},
      {"a%2Fb.example", std::nullopt},
      {"a^b.example", std::nullopt},
      {"a%7Fb.example", std::nullopt},
      {"0X7F.0.0.1.", "127.0.0.1"},
      {"1.2.3.4.5", std::nullopt},
  };
  for (const auto& row : rows) {
    auto url = parse(std::string("https://") + row.host + "/x");
    if (!row.hostname) {
      EXPECT_FALSE(url) << row.host << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << row.host;
    EXPECT_EQ(url->hostname(), *row.hostname) << row.host;
  }
  // The shortcut gives what the full mapping gives.
  for (std::string_view domain :
       {"App.Talvo.EXAMPLE", "a..b.", "XN--ZCA.x", "xn--a", "axn--b", "a b", "a\x7f", ""}) {
    // Widens byte by byte, which is right only while the domains listed are ASCII.
    const std::u32string wide(domain.begin(), domain.end());
    EXPECT_EQ(talvo::url::detail::domain_to_ascii(domain),
              talvo::url::detail::domain_to_ascii(std::u32string_view(wide)))
        << domain;
  }
}

TEST(UrlShell, NotAbsoluteAddresses) {
  // No base is given, so inputs without a scheme have nothing to resolve against, even the one
  // that names a host.
  for (const char* input :
       {"app/x", "plain word", "", "//app.talvo.example/", "https://", "https://a b/",
        // A NUL inside a non-ASCII label must not be cut off on the way to IDNA.
        "https://app%00%C3%A9.talvo.example/x"})
    EXPECT_FALSE(parse(input)) << input;
}

TEST(UrlShell, OpaqueAndRelative) {
  auto mail = parse("mailto:someone@talvo.example");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->host());
  // The origin is the text "null", not an absent value.
  EXPECT_EQ(mail->origin(), "null");

  auto base = parse("https://app.talvo.example/app/orvanel?x=1#f");
  ASSERT_TRUE(base);
  auto rel = parse("../other?y", &*base);
  ASSERT_TRUE(rel);
  // The last segment, orvanel, is dropped and the two dots remove app, leaving /other. The query
  // and fragment of the base are not carried over.
  EXPECT_EQ(rel->href(), "https://app.talvo.example/other?y");
}

} // namespace
