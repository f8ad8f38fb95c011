// Standard base64 of a byte string, as a page's btoa gives it (OpenSSL; users link
// OpenSSL::Crypto).
#pragma once

#include <openssl/evp.h>
#include <string>

namespace talvo::test {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

} // namespace talvo::test
