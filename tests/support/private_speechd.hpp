// A speech-dispatcher of the test's own, in the foreground and bound to the test's life. Its
// configuration is its own: sound through libao's null driver, and the generic output module,
// which writes "<language>|<rate>|<text>" lines to a file in place of speaking. Its socket,
// logs, pid file, HOME and XDG_RUNTIME_DIR are in a temporary folder; a client reaches it
// through SPEECHD_ADDRESS = address(). It needs no sound card, no user session and no real
// root, so it runs for a normal user in a user namespace too.
#pragma once

#include "tests/support/child.hpp"
#include "tests/support/files.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace talvo::test {

class PrivateSpeechd {
public:
  // Errors: spd-say or speech-dispatcher is missing (scripts/deps --test installs them), or the
  // dispatcher ends or opens no socket within 20 s; the text then holds its logs.
  static Result<std::unique_ptr<PrivateSpeechd>> start();

  // For SPEECHD_ADDRESS: "unix_socket:" and the socket's path.
  std::string address() const;

  // Whether the module was asked to speak `line` ("en|50.00|hello") within `timeout`.
  bool heard(std::string_view line, std::chrono::milliseconds timeout) const;
  // For a failure message: what the module was asked to speak so far, one line each, and the
  // dispatcher's own logs.
  std::string transcript() const;

private:
  PrivateSpeechd() = default;
  TempDir dir_{"talvo-speechd"};
  std::unique_ptr<Child> dispatcher_;
};

} // namespace talvo::test
