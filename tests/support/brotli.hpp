// Brotli compression of page text for the shell's asset table, which holds compressed bodies.
// Header-only: a user links libbrotlienc itself.
#pragma once

#include <brotli/encode.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::test {

inline std::string brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

} // namespace talvo::test
