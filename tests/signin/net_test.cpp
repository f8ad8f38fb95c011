// The sign-in server client against a local HTTPS server on the application host (inside
// run-in-hostns): the bytes of every request, each reply mapping and each network fault.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "shared-signin/src/net.hpp"
#include "tests/signin/common.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/env.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>

namespace talvo::signin::test {
namespace {

using talvo::test::ConnectProxy;
using talvo::test::ScopedHttpsProxy;

// Holds characters that URL encoding or JSON escaping might alter, so a token that is not passed
// on exactly shows up in the body comparisons.
const std::string kToken = "RT+/=~secretsecret";

// The steady clock does not jump when the system time is set, so the time windows in these tests
// hold.
double since(std::chrono::steady_clock::time_point start) {
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The counts matter beside the values: a default header added by the HTTP library next to the
// client's own would show as 2.
void expect_common_headers(const HttpRequest& s, const std::string& path) {
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, path);
  EXPECT_EQ(s.header("user-agent"), "TalvoDesktop-Signin/0.1.0");
  EXPECT_EQ(s.count("user-agent"), 1u);
  EXPECT_EQ(s.header("content-type"), "application/json");
  EXPECT_EQ(s.count("content-type"), 1u);
}

// The four calls against a server that answers each well; checks what the server received.
void four_calls_byte_for_byte() {
  TlsServer server([](const httplib::Request& req, httplib::Response& res, const auto&) {
    if (req.path == "/api/auth/refresh") {
      // The unknown "extra" field must be ignored and not make the reply bad.
      res.set_content(R"({"token":"acc","refreshToken":"new-refresh","extra":[1]})",
                      "application/json");
    } else if (req.path == "/api/sso/ticket") {
      res.set_content(R"({"ticket":"0123456789abcdef"})", "application/json");
    } else if (req.path == "/api/sso/client-session") {
      // Empty tokens are a valid answer here and come back as empty strings; ReplyBodies shows
      // that missing or null ones are refused.
      res.set_content(R"({"user":{"id":"u9","name":"x"},"token":"","refreshToken":""})",
                      "application/json");
    } else {
      res.status = 204;
    }
  });
  // A client of its own for each call, as each caller has: no connection is reused.
  http::Client clients[4] = {http_client(), http_client(), http_client(), http_client()};
  auto tokens = refresh_session(clients[0], kToken);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->token, "acc");
  EXPECT_EQ(tokens->refresh_token, "new-refresh");
  auto ticket = request_ticket(clients[1], "acc.ess-token");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, "0123456789abcdef");
  auto session = client_session(clients[2], "tick+et/16bytes==");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, "u9");
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(session->refresh_token, "");
  // Gives no result to check, so the recorded request below is the only evidence that the logout
  // went out.
  send_logout(clients[3], kToken);

  // The calls ran one after another, so the index in seen is the order of the calls above.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  expect_common_headers(seen[0], "/api/auth/refresh");
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"RT+/=~secretsecret"})");
  // Of the four requests the ticket request alone is expected to carry an access token; refresh
  // and client-session identify themselves in the body.
  EXPECT_EQ(seen[0].count("authorization"), 0u);
  expect_common_headers(seen[1], "/api/sso/ticket");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer acc.ess-token");
  EXPECT_EQ(seen[1].body, R"({"panel":"pexa-desktop"})");
  expect_common_headers(seen[2], "/api/sso/client-session");
  EXPECT_EQ(seen[2].body, R"({"ticket":"tick+et/16bytes=="})");
  EXPECT_EQ(seen[2].count("authorization"), 0u);
  expect_common_headers(seen[3], "/api/auth/logout");
  EXPECT_EQ(seen[3].body, R"({"everywhere":true,"refreshToken":"RT+/=~secretsecret"})");
}

TEST(SigninNet, RequestsByteForByte) {
  four_calls_byte_for_byte();
}

TEST(SigninNet, ThroughATunnellingProxy) {
  ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
  // Declared after the proxy and therefore undone first, so the setting never names a proxy that
  // has already stopped.
  ScopedHttpsProxy env(proxy.url());
  // A failed ASSERT in there leaves just that function, and the checks below still run.
  four_calls_byte_for_byte();
  auto heads = proxy.requests();
  ASSERT_FALSE(heads.empty());
  // How many tunnels were opened is left open, but each one must ask for the same host and port.
  for (const auto& h : heads)
    EXPECT_EQ(h, "CONNECT app.talvo.example:443 HTTP/1.1");

  // Behind the tunnel the server's own status still counts.
  for (const auto& [status, want] :
       {std::pair{401, NetError::Refused}, std::pair{500, NetError::Unavailable}}) {
    // Listens on the same address as the server inside four_calls_byte_for_byte, which is gone by
    // now. Each round likewise ends its server before the next one starts.
    TlsServer server(reply(status, "{}"));
    auto client = http_client();
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error(), want) << status;
  }
}

// The proxy's own failures: the server was never asked, so nothing is Refused or BadReply.
TEST(SigninNet, AProxyFailureIsUnavailable) {
  using Mode = ConnectProxy::Mode;
  struct Row {
    const char* name;
    Mode mode;
    int status;
    const char* cert; // the server's certificate behind the proxy; nullptr: a server that resets
  };
  // The rows with 401 and 403 are the ones easily mixed up: from the server these codes mean
  // Refused, which speaks about the token, while from the proxy they say nothing about it.
  const Row rows[] = {
      {"tunnel refused 403", Mode::Refuse, 403, "server"},
      {"tunnel refused 401", Mode::Refuse, 401, "server"},
      {"proxy wants a login (407)", Mode::Refuse, 407, "server"},
      {"tunnel closed at once", Mode::Close, 0, "server"},
      {"untrusted certificate behind the tunnel", Mode::Tunnel, 0, "untrusted"},
      {"certificate for another host behind the tunnel", Mode::Tunnel, 0, "otherhost"},
      {"empty reply behind the tunnel", Mode::Tunnel, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectProxy proxy(row.mode, row.status);
    ScopedHttpsProxy env(proxy.url());
    // Both kinds of server listen on port 443 of the test address, so a row starts exactly one of
    // them.
    std::optional<TlsServer> server;
    std::optional<RawServer> raw;
    if (row.cert) {
      // A good reply with status 200: if a call got through in spite of the fault, refresh and
      // ticket would succeed and client_session would give BadReply for want of a user, so the
      // checks below would notice.
      server.emplace(reply(200, R"({"token":"t","refreshToken":"r","ticket":"0123456789abcdef"})"),
                     TlsServer::Options{.cert = std::string(row.cert) + ".pem",
                                        .key = std::string(row.cert) + ".key"});
    } else {
      raw.emplace(RawServer::Mode::Reset);
    }
    auto client = http_client();
    auto refreshed = refresh_session(client, kToken);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), NetError::Unavailable);
    auto ticket = request_ticket(client, "acc");
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), NetError::Unavailable);
    auto session = client_session(client, "0123456789abcdef");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), NetError::Unavailable);
    // Proves that the client really went to the proxy, so the errors above come from the path
    // under test and not from a direct connection.
    EXPECT_FALSE(proxy.requests().empty());
    // The raw server keeps no record of requests, so this can be checked for the TLS server only.
    if (server) {
      EXPECT_TRUE(server->seen().empty());
    }
  }
}

TEST(SigninNet, StatusMapping) {
  // An empty optional stands for success. The rows 200 and 299 are the two ends of the accepted
  // range; outside it 401 and 403 mean Refused, and the other codes listed mean Unavailable, the
  // redirect included.
  const std::pair<int, std::optional<NetError>> rows[] = {
      {401, NetError::Refused},     {403, NetError::Refused},     {400, NetError::Unavailable},
      {404, NetError::Unavailable}, {500, NetError::Unavailable}, {302, NetError::Unavailable},
      {199 + 1, std::nullopt},      {299, std::nullopt},
  };
  for (const auto& [status, want] : rows) {
    // The body holds a valid ticket for each status, so the status alone decides the result.
    TlsServer server(reply(status, R"({"ticket":"0123456789abcdef"})"));
    auto client = http_client();
    auto got = request_ticket(client, "a");
    if (want) {
      ASSERT_FALSE(got) << status;
      EXPECT_EQ(got.error(), *want) << status;
    } else {
      EXPECT_TRUE(got) << status;
    }
  }
}

TEST(SigninNet, ReplyBodies) {
  // The first two rows fix the shortest ticket: 16 characters pass and 15 do not. The strings with
  // a NUL are built with an explicit length, since without it they would end at the NUL and the
  // row would test nothing.
  const std::pair<std::string, bool> tickets[] = {
      {R"({"ticket":"0123456789abcdef"})", true},
      {R"({"ticket":"0123456789abcde"})", false},
      {R"({"ticket":1234567890123456789})", false},
      {R"({"tick":"0123456789abcdef"})", false},
      {"[]", false},
      {"null", false},
      {"", false},
      {"not json", false},
      {R"({"ticket":"0123456789abcdef"} x)", false},
      // Only SP, HT, LF and CR may surround the value.
      {" \t\r\n{\"ticket\":\"0123456789abcdef\"}\r\n", true},
      {R"({"ticket":"0123456789abcdef"})" + std::string("\0", 1), false},
      {R"({"ticket":"0123456789abcdef"})" + std::string("\0garbage", 8), false},
      {"\xEF\xBB\xBF"
       R"({"ticket":"0123456789abcdef"})",
       false},
  };
  for (const auto& [body, ok] : tickets) {
    TlsServer server(reply(200, body));
    auto client = http_client();
    auto got = request_ticket(client, "a");
    EXPECT_EQ(got.has_value(), ok) << body;
    // The error may be read only when there is no value. A ticket accepted by mistake has already
    // been reported by the line above.
    if (!ok && !got) {
      EXPECT_EQ(got.error(), NetError::BadReply) << body;
    }
  }
  // The user id must be a non-empty string, and both tokens must be present as strings.
  const std::pair<std::string, bool> sessions[] = {
      {R"({"user":{"id":"u"},"token":"t","refreshToken":"r"})", true},
      {R"({"user":{"id":""},"token":"t","refreshToken":"r"})", false},
      {R"({"user":"u","token":"t","refreshToken":"r"})", false},
      {R"({"user":{"id":5},"token":"t","refreshToken":"r"})", false},
      {R"({"user":{"id":"u"},"refreshToken":"r"})", false},
      {R"({"user":{"id":"u"},"token":"t","refreshToken":null})", false},
  };
  for (const auto& [body, ok] : sessions) {
    TlsServer server(reply(200, body));
    auto client = http_client();
    auto got = client_session(client, "t");
    EXPECT_EQ(got.has_value(), ok) << body;
    if (!ok && !got) {
      EXPECT_EQ(got.error(), NetError::BadReply) << body;
    }
  }
  // The servers of the loops above have ended with their rounds, so the address is free again.
  TlsServer server(reply(200, R"({"token":"t","refreshToken":5})"));
  auto client = http_client();
  auto got = refresh_session(client, kToken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::BadReply);
}

TEST(SigninNet, UnsendableHeaderSendsNothing) {
  TlsServer server(reply(200, R"({"ticket":"0123456789abcdef"})"));
  auto client = http_client();
  // A line feed, a carriage return and a NUL inside the bearer token. The first would otherwise
  // add a header line of its own to the request; the last needs the length 3 to keep what follows
  // the NUL.
  for (const std::string& bad :
       {std::string("a\nInjected: 1"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto got = request_ticket(client, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::Unavailable);
  }
  // These two bytes are not valid UTF-8 and so cannot go into a JSON string; the call must return
  // an error and not throw.
  auto invalid_utf8 = refresh_session(client, "\xff\xfe");
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error(), NetError::Unavailable);
  EXPECT_TRUE(server.seen().empty());
}

TEST(SigninNet, BrokenPeers) {
  auto client = http_client();
  { // nothing listening
    // The system refuses the connection at once, so the bound of 2 s tells this apart from waiting
    // for a time-out.
    auto start = std::chrono::steady_clock::now();
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::Unavailable);
    EXPECT_LT(since(start), 2.0);
  }
  { // reset
    // The reset follows the client's first bytes, which belong to the TLS handshake, so no HTTP
    // request has been sent yet.
    RawServer raw(RawServer::Mode::Reset);
    auto start = std::chrono::steady_clock::now();
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::Unavailable);
    EXPECT_LT(since(start), 2.0);
  }
  // A certificate that no trusted CA signed, and one of the trusted CA for another host.
  for (const std::string name : {"untrusted", "otherhost"}) {
    TlsServer server(reply(200, R"({"token":"t","refreshToken":"r"})"),
                     {.cert = name + ".pem", .key = name + ".key"});
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), NetError::Unavailable) << name;
    // The handshake has to fail before the request goes out: an impostor must not get to see the
    // refresh token.
    EXPECT_TRUE(server.seen().empty()) << name;
  }
}

TEST(SigninNet, OversizedBodiesEndEarly) {
  { // announced as 200 MB
    TlsServer server([](const httplib::Request&, httplib::Response& res, const auto& stopping) {
      // 200u << 20 is 209,715,200 bytes, handed out in pieces of at most 65,536.
      res.set_content_provider(200u << 20, "application/json",
                               [stopping](size_t, size_t len, httplib::DataSink& sink) {
                                 // Blanks may stand before a JSON value, so the content gives no
                                 // cause to refuse the reply; its size has to.
                                 std::string chunk(std::min<size_t>(len, 65536), ' ');
                                 // Returning false makes httplib abandon the reply, so the handler
                                 // does not go on once the server is stopping.
                                 return !stopping() && sink.write(chunk.data(), chunk.size());
                               });
    });
    auto client = http_client();
    auto start = std::chrono::steady_clock::now();
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::BadReply);
    EXPECT_LT(since(start), 4.0);
  }
  { // endless chunks
    TlsServer server([](const httplib::Request&, httplib::Response& res, const auto& stopping) {
      // A chunked reply announces no length, so the client can notice the excess only by counting
      // what it has received.
      res.set_chunked_content_provider(
          "application/json", [stopping](size_t, httplib::DataSink& sink) {
            // Opening brackets are a valid start of nested arrays, so this too is refused for its
            // size and not for its first bytes.
            std::string chunk(65536, '[');
            return !stopping() && sink.write(chunk.data(), chunk.size());
          });
    });
    auto client = http_client();
    auto start = std::chrono::steady_clock::now();
    auto got = refresh_session(client, kToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), NetError::BadReply);
    // Well below the 8 s that a body may take, so it is the size limit that ended the call and not
    // the clock.
    EXPECT_LT(since(start), 4.0);
  }
}

TEST(SigninNet, SlowStatusWithinTimeOutSucceeds) {
  TlsServer server([](const httplib::Request&, httplib::Response& res, const auto& stopping) {
    TlsServer::pause(3s, stopping);
    res.set_content(R"({"token":"t","refreshToken":"r"})", "application/json");
  });
  auto client = http_client();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(refresh_session(client, kToken));
  // Shows that the server really waited; the 0.1 s of slack covers timer differences.
  EXPECT_GE(since(start), 2.9);
}

// The long time-outs, one per ctest entry so that they run side by side.
TEST(SigninNetFaults, NeverAnswers) {
  TlsServer server([](const httplib::Request&, httplib::Response& res, const auto& stopping) {
    // Longer than the client waits for a status. The pause also watches stopping, so the end of
    // the test need not wait for the full 20 s.
    TlsServer::pause(20s, stopping);
    res.status = 200;
  });
  auto client = http_client();
  auto start = std::chrono::steady_clock::now();
  auto got = refresh_session(client, kToken);
  double took = since(start);
  ASSERT_FALSE(got);
  // No status ever arrived, so this is Unavailable; BodyDribbles, where the status did arrive,
  // ends as BadReply.
  EXPECT_EQ(got.error(), NetError::Unavailable);
  EXPECT_GE(took, 7.5);
  EXPECT_LE(took, 10.0);
  std::printf("no status: ended after %.2f s\n", took);
}

TEST(SigninNetFaults, BodyDribbles) {
  // Status at once after 2 s, then one byte every 300 ms for ever.
  TlsServer server([](const httplib::Request&, httplib::Response& res, const auto& stopping) {
    TlsServer::pause(2s, stopping);
    res.set_chunked_content_provider("application/json",
                                     [stopping](size_t, httplib::DataSink& sink) {
                                       // A byte every 300 ms keeps the connection busy, so a limit
                                       // on the silence between two reads would never strike. Only
                                       // a limit on the whole body ends this call.
                                       if (!TlsServer::pause(300ms, stopping)) return false;
                                       return sink.write(" ", 1);
                                     });
  });
  auto client = http_client();
  auto start = std::chrono::steady_clock::now();
  auto got = refresh_session(client, kToken);
  double took = since(start);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::BadReply);
  // 2 s to the status, then a fresh 8 s for the body.
  EXPECT_GE(took, 9.5);
  // The expected end is 2 + 8 = 10 s; the window leaves room for a slow machine.
  EXPECT_LE(took, 12.0);
  std::printf("dribbled body: ended after %.2f s\n", took);
}

// The calls of one client share the time of the longest single call (16 s), so that a piece of
// work under device.lock never outlasts the lock's staleness: a refresh that took 12 s leaves
// the ticket 4 s, and nothing is left for a third call.
TEST(SigninNetFaults, CallsShareOneLimit) {
  TlsServer server([](const httplib::Request& req, httplib::Response& res, const auto& stopping) {
    // The ticket call gets no status for 20 s, far longer than the 4 s it has left, so the shared
    // limit must be what ends it.
    if (req.path != "/api/auth/refresh") {
      TlsServer::pause(20s, stopping);
      res.status = 200;
      return;
    }
    // Status after 7 s, then a body that takes 5 s more.
    TlsServer::pause(7s, stopping);
    // Ten pauses of 500 ms make the 5 s: the first nine each send a blank, the tenth sends the
    // JSON text. The blanks before it are legal, so the reply still parses.
    res.set_chunked_content_provider(
        "application/json", [stopping, n = 0](size_t, httplib::DataSink& sink) mutable {
          if (!TlsServer::pause(500ms, stopping)) return false;
          if (++n < 10) return sink.write(" ", 1);
          const std::string body = R"({"token":"t","refreshToken":"r"})";
          sink.write(body.data(), body.size());
          // Marks the end of the chunked body; without it httplib would ask for more data and the
          // refresh would not complete.
          sink.done();
          return true;
        });
  });
  auto client = http_client();
  auto start = std::chrono::steady_clock::now();
  // Succeeds because each part keeps to its own limit: 7 s for the status and 5 s for the body,
  // both under 8 s. Together they use 12 of the 16 s.
  ASSERT_TRUE(refresh_session(client, kToken));
  double refreshed = since(start);
  auto ticket = request_ticket(client, "t");
  // Counted from the start of the refresh, so it should be about 12 + 4 = 16 s and not the ticket
  // call's own duration.
  double ticketed = since(start);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), NetError::Unavailable);
  auto session = client_session(client, "0123456789abcdef");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), NetError::Unavailable);
  // The abandoned ticket request counts as seen, because the server records a request before its
  // handler has finished.
  EXPECT_EQ(server.seen().size(), 2u); // the third call sent nothing
  EXPECT_GE(refreshed, 11.5);
  EXPECT_GE(ticketed, 15.5);
  // Includes the third call, which therefore has to fail almost at once and not begin a wait of
  // its own.
  EXPECT_LE(since(start), 17.0);
  std::printf("refresh after %.2f s, ticket given up after %.2f s\n", refreshed, ticketed);
}

TEST(SigninNetFaults, HandshakeStalls) {
  // The TCP connection succeeds but no TLS answer follows, so the limit on connecting alone would
  // not end the call.
  RawServer raw(RawServer::Mode::Hold);
  auto client = http_client();
  auto start = std::chrono::steady_clock::now();
  auto got = refresh_session(client, kToken);
  double took = since(start);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::Unavailable);
  // The window lies well below the 7.5 s of NeverAnswers: a stalled handshake is given up sooner
  // than a missing status.
  EXPECT_GE(took, 3.5);
  EXPECT_LE(took, 5.5);
  std::printf("stalled handshake: ended after %.2f s\n", took);
}

} // namespace
} // namespace talvo::signin::test
