// talvo-sign-installer --key PRIVATE.pem FILE
//
// Signs an installer in place with the publisher's Ed25519 key: a .deb gets the "_talvosig"
// ar member, every other file a trailer. A file that is signed already is refused, so a
// signature is never stacked on another; sign the unsigned build output again instead.
#include "src/main/installer_signature.hpp"

#include <cstdio>
#include <string_view>

namespace {
int usage() {
  std::fputs("usage: talvo-sign-installer --key PRIVATE.pem FILE\n", stderr);
  return 2;
}
} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--key") return usage();
  auto r = talvo::installer_signature::sign(argv[3], argv[2]);
  if (!r) {
    std::fprintf(stderr, "talvo-sign-installer: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
