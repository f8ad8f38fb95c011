// The embedded stub page and the default window icon, checked against the files they come from.
#include "config/context.hpp"

#include <brotli/decode.h>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>

namespace talvo::config {
namespace {

// Opens in binary mode so that the bytes compare exactly with embedded data. A file that can't be
// opened yields an empty string, not an error, so callers must check the size before relying on
// the content.
std::string read_file(const std::string& rel) {
  std::ifstream in(std::string(TALVO_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a complete stream in pieces of up to 4096 bytes, collected in out. The decoder itself
// advances next_in and lowers avail_in, so these live outside the loop while the output buffer
// starts afresh each round.
std::optional<std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  BrotliDecoderResult r;
  do {
    std::uint8_t buf[4096];
    size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // A truncated stream ends the loop by asking for more input, and bytes after the stream's end
  // leave avail_in above zero; both count as failure.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// The stream header (window bits) and the first meta-block header, read LSB first.
struct StreamHead {
  int window_bits = 0;
  bool first_is_last = false;
  // Stays true when the header marks an empty last block; cleared only once a data block is
  // recognised.
  bool first_is_empty = true;
  std::uint32_t first_length = 0;
};

std::optional<StreamHead> read_head(std::string_view s) {
  size_t pos = 0;
  bool short_input = false;
  // Takes n bits, the first one read landing in bit 0 of the result. Past the end it yields 0 and
  // sets short_input, so a run of reads needs just one check before the head is returned.
  auto bits = [&](int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
      if (pos / 8 >= s.size()) {
        short_input = true;
        return 0u;
      }
      v |= ((static_cast<std::uint8_t>(s[pos / 8]) >> (pos % 8)) & 1u) << i;
    }
    return v;
  };
  StreamHead h;
  // The window size takes one, four or seven bits. A size of 22 comes from a first bit of 1, then
  // three bits worth 5: 17 + 5.
  if (bits(1) == 0) {
    h.window_bits = 16;
  } else if (std::uint32_t n = bits(3); n != 0) {
    h.window_bits = 17 + static_cast<int>(n);
  } else {
    std::uint32_t m = bits(3);
    if (m == 1) return std::nullopt; // large-window form, not plain RFC 7932
    // Zero means 17 here, while 2 to 7 give 10 to 15.
    h.window_bits = m == 0 ? 17 : 8 + static_cast<int>(m);
  }
  h.first_is_last = bits(1) == 1;
  if (h.first_is_last && bits(1) == 1)
    return short_input ? std::nullopt : std::optional(h); // ISLASTEMPTY
  std::uint32_t nibbles = bits(2);
  if (nibbles == 3) return std::nullopt; // metadata block
  h.first_is_empty = false;
  // A count field of 0, 1 or 2 means 16, 20 or 24 length bits, and the stored value is one less
  // than the length: 299 stands for 300 bytes.
  h.first_length = bits(4 * (static_cast<int>(nibbles) + 4)) + 1;
  if (short_input) return std::nullopt;
  return h;
}

TEST(ConfigAssets, TableAnswersIndexHtmlAndNothingElse) {
  AssetTable t = embedded_assets();
  ASSERT_EQ(t.size(), 1u);
  ASSERT_TRUE(t.contains("/index.html"));
  EXPECT_EQ(t.at("/index.html").mime_type, "text/html");
  for (const char* other : {"/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/"})
    EXPECT_FALSE(t.contains(other)) << other;
}

TEST(ConfigAssets, StubPageDecodesToThePagesFile) {
  const std::string page = read_file("pages/index.html");
  ASSERT_FALSE(page.empty());
  auto decoded = brotli_decode(embedded_assets().at("/index.html").brotli);
  ASSERT_TRUE(decoded.has_value()) << "not a valid Brotli stream";
  EXPECT_EQ(*decoded, page);

  // Ten lines, each ended by a line feed; the doctype, an eight-line comment, an empty body.
  std::vector<std::string> lines;
  // Collects only text ended by a line feed, so the check on back() below is what rules out an
  // unterminated tail.
  for (size_t s = 0, nl; (nl = decoded->find('\n', s)) != std::string::npos; s = nl + 1)
    lines.push_back(decoded->substr(s, nl - s));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(decoded->back(), '\n');
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[1], "<!--");
  EXPECT_EQ(lines[8], "-->");
  EXPECT_EQ(lines[9], "<html><body></body></html>");
  for (size_t i = 2; i < 8; ++i)
    EXPECT_EQ(lines[i].find("--"), std::string::npos) << "comment ends early";
  for (const char* tag : {"<script", "<link", "<img", "<style", "src=", "href="})
    EXPECT_EQ(decoded->find(tag), std::string::npos) << tag;
}

TEST(ConfigAssets, StreamIsOneMetaBlockWithWindow22) {
  const std::string_view br = embedded_assets().at("/index.html").brotli;
  auto head = read_head(br);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->window_bits, 22);
  // The first meta-block is the last one and carries the whole page.
  EXPECT_TRUE(head->first_is_last);
  EXPECT_FALSE(head->first_is_empty);
  EXPECT_EQ(head->first_length, read_file("pages/index.html").size());
}

// ---- Icons ----------------------------------------------------------------------------------

std::uint32_t le(const std::string& b, size_t at, int n) {
  // Starts from the highest byte, so the bytes 01 02 become 0x0201, or 513. There is no bounds
  // check: callers must know that at + n lies within b.
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(ConfigIcon, IcoHoldsSevenImagesAndTheWindowIconIsItsSixteenPixelImage) {
  const std::string ico = read_file("desktop-icons/icon.ico");
  // The 6-byte header and seven 16-byte entries, 118 bytes in all, must exist before the reads
  // below.
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), 7u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
  size_t dib16 = 0;
  for (int e = 0; e < 7; ++e) {
    const size_t d = 6 + 16 * e;
    // One byte can't hold 256, so a stored 0 stands for it.
    const unsigned dim = le(ico, d, 1) == 0 ? 256 : le(ico, d, 1);
    EXPECT_EQ(dim, sizes[e]);
    EXPECT_EQ(le(ico, d + 6, 2), 32u) << "bit count of image " << e;
    const std::uint32_t bytes = le(ico, d + 8, 4), offset = le(ico, d + 12, 4);
    // Added in 64 bits, since a 32-bit sum could wrap and pass.
    ASSERT_LE(std::uint64_t(offset) + bytes, ico.size());
    const bool is_png = ico.compare(offset, 8, "\x89PNG\r\n\x1a\n") == 0;
    EXPECT_EQ(is_png, dim == 256) << "image " << dim << " stored as " << (is_png ? "PNG" : "DIB");
    if (!is_png) {
      // BITMAPINFOHEADER, double height for the AND mask, image plus mask sizes.
      EXPECT_EQ(le(ico, offset, 4), 40u);
      EXPECT_EQ(le(ico, offset + 8, 4), 2 * dim);
      // One bit per pixel, each row padded to four bytes: 16 pixels need 4 bytes, 48 need 8. The
      // 16-pixel image thus totals 40 + 1024 + 64 = 1128 bytes.
      const std::uint32_t mask_stride = (dim + 31) / 32 * 4;
      EXPECT_EQ(bytes, 40 + dim * dim * 4 + mask_stride * dim);
    }
    if (dim == 16) dib16 = offset + 40;
  }
  ASSERT_NE(dib16, 0u);

  auto icon = default_window_icon();
  ASSERT_EQ(icon.size(), 16u * 16 * 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // For y = 0 this starts at stored row 15, 960 bytes into the pixels.
      const size_t s = dib16 + (static_cast<size_t>(15 - y) * 16 + x) * 4; // bottom-up BGRA
      const size_t t = (static_cast<size_t>(y) * 16 + x) * 4;
      ASSERT_EQ(icon[t + 0], static_cast<std::uint8_t>(ico[s + 2])) << x << "," << y;
      ASSERT_EQ(icon[t + 1], static_cast<std::uint8_t>(ico[s + 1])) << x << "," << y;
      ASSERT_EQ(icon[t + 2], static_cast<std::uint8_t>(ico[s + 0])) << x << "," << y;
      ASSERT_EQ(icon[t + 3], static_cast<std::uint8_t>(ico[s + 3])) << x << "," << y;
    }

  // The picture's frame: curved corners fade out, the middle is opaque, and the top of the
  // square is lighter than its bottom.
  auto at = [&](int x, int y, int c) { return icon[(y * 16 + x) * 4 + c]; };
  EXPECT_LT(at(0, 0, 3), 255);
  EXPECT_LT(at(15, 15, 3), 255);
  EXPECT_EQ(at(8, 8, 3), 255);
  EXPECT_EQ(at(1, 7, 3), 255);
  EXPECT_GT(at(2, 1, 2), at(2, 14, 2)) << "blue shading should lighten toward the top";
}

} // namespace
} // namespace talvo::config
