/*
 * Appends an Ed25519 signature block to an installer and checks such blocks. The layout, taken
 * from the file name or given by the caller, says whether the block is a bare trailer or the last
 * member of a .deb archive. Signing and checking share find_block and signed_message: the first
 * locates a block at the very end of the file, the second builds the signed bytes from the part
 * before it. The block therefore has to be the last thing in the file; with anything appended
 * after it, it counts as missing.
 */
#include "src/main/installer_signature.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace talvo::installer_signature {
namespace {

// Bound into every signature so that it can never be taken for a signature over anything else.
constexpr std::string_view kDomain{"talvo installer signature v1\0", 29};
constexpr std::string_view kMagic = "TLVOSIG1";
constexpr std::size_t kSigLen = 64;
constexpr std::size_t kTrailerLen = kSigLen + 16; // signature, magic, signed length

// The ar member: a 60-byte header, then magic, signed length and signature (80 bytes, even,
// so no padding byte follows).
constexpr std::size_t kMemberBodyLen = 16 + kSigLen;
constexpr std::size_t kMemberLen = 60 + kMemberBodyLen;
constexpr std::string_view kArMagic = "!<arch>\n";

std::string member_header() {
  // The fields take 16 + 12 + 6 + 6 + 8 + 10 = 58 characters and the end mark two more; the 61st
  // byte is for the NUL, which is not returned. No field varies, so find_block can compare the
  // whole header byte for byte.
  char h[61];
  std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", "_talvosig", "0", "0", "0",
                "100644", kMemberBodyLen);
  return std::string(h, 60);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

void put_u64(std::string& out, std::uint64_t v) {
  // Lowest byte first, whatever the machine's byte order: 258 is stored as 02 01 and six zero
  // bytes. get_u64 must read the same order.
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

std::string os_error(int err) {
  return std::strerror(err);
}

// The size of an open file, or nullopt.
std::optional<std::uint64_t> file_size(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
  long n = std::ftell(f);
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool read_at(std::FILE* f, std::uint64_t offset, void* buf, std::size_t len) {
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, len, f) == len;
}

// The bytes that get signed: domain text, layout tag, signed length, SHA-512 of the first
// `len` bytes of the file. Nullopt when the file cannot be read.
std::optional<std::string> signed_message(std::FILE* f, Layout layout, std::uint64_t len) {
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) return std::nullopt;
  if (std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<unsigned char> buf(1 << 20);
  std::uint64_t left = len;
  while (left > 0) {
    std::size_t want = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
    std::size_t got = std::fread(buf.data(), 1, want, f);
    // The file must still hold all len bytes; one that ends early gives no message rather than a
    // digest of less.
    if (got != want) return std::nullopt;
    if (EVP_DigestUpdate(md.get(), buf.data(), got) != 1) return std::nullopt;
    left -= got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &dlen) != 1) return std::nullopt;

  std::string msg(kDomain);
  // The tag ties the signature to its layout, so a block moved from one layout to the other no
  // longer verifies. The whole message has 29 + 1 + 8 + 64 = 102 bytes.
  msg.push_back(layout == Layout::DebMember ? 'D' : 'T');
  put_u64(msg, len);
  msg.append(reinterpret_cast<const char*>(digest), dlen);
  return msg;
}

struct Block {
  std::uint64_t signed_len = 0;
  std::array<unsigned char, kSigLen> sig{};
};

// Finds the signature block of the file's layout at its end. Nullopt: none there.
std::optional<Block> find_block(std::FILE* f, Layout layout, std::uint64_t size) {
  Block b;
  if (layout == Layout::Trailer) {
    if (size < kTrailerLen) return std::nullopt;
    unsigned char t[kTrailerLen];
    if (!read_at(f, size - kTrailerLen, t, sizeof t)) return std::nullopt;
    if (std::memcmp(t + kSigLen, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    b.signed_len = get_u64(t + kSigLen + 8);
    // The stored length must be exactly what lies before the block: in a file of 1080 bytes it has
    // to be 1000. Otherwise some bytes would be outside the signed part.
    if (b.signed_len != size - kTrailerLen) return std::nullopt;
    std::memcpy(b.sig.data(), t, kSigLen);
    return b;
  }
  if (size < kMemberLen) return std::nullopt;
  unsigned char m[kMemberLen];
  if (!read_at(f, size - kMemberLen, m, sizeof m)) return std::nullopt;
  const std::string header = member_header();
  if (std::memcmp(m, header.data(), header.size()) != 0) return std::nullopt;
  const unsigned char* body = m + header.size();
  if (std::memcmp(body, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  b.signed_len = get_u64(body + 8);
  // Same rule with the larger block: 1140 bytes in all need a length of 1000.
  if (b.signed_len != size - kMemberLen) return std::nullopt;
  std::memcpy(b.sig.data(), body + 16, kSigLen);
  return b;
}

// Wants exactly 64 hex digits, upper or lower case; "aF" becomes 10 * 16 + 15 = 175.
std::optional<std::array<unsigned char, 32>> parse_key_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

} // namespace

Layout layout_for(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  // A shorter name cannot end in ".deb", and size() - 4 would wrap around below zero.
  if (name.size() < 4) return Layout::Trailer;
  std::string tail = name.substr(name.size() - 4);
  // Lower-cases ASCII letters only, enough for "App.DEB" to get the member layout.
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".deb" ? Layout::DebMember : Layout::Trailer;
}

std::string_view message(VerifyError e) {
  switch (e) {
  case VerifyError::NoPublisher:
    return "no trusted installer publisher";
  case VerifyError::Missing:
    return "installer signature missing";
  case VerifyError::Invalid:
    return "installer signature invalid";
  case VerifyError::Unreadable:
    return "installer unreadable";
  }
  return "installer signature invalid";
}

namespace {

// Goes from the key to the file to the signature and returns the first failure, so Invalid means
// that a block was found but could not be confirmed with this key. A null f is allowed and
// reported as Unreadable.
std::expected<void, VerifyError> verify_stream(std::FILE* f, Layout layout,
                                               std::string_view publisher_key_hex) {
  auto raw = parse_key_hex(publisher_key_hex);
  if (!raw) return std::unexpected(VerifyError::NoPublisher);
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!key) return std::unexpected(VerifyError::NoPublisher);

  if (!f) return std::unexpected(VerifyError::Unreadable);
  auto size = file_size(f);
  if (!size) return std::unexpected(VerifyError::Unreadable);
  auto block = find_block(f, layout, *size);
  if (!block) return std::unexpected(VerifyError::Missing);
  auto msg = signed_message(f, layout, block->signed_len);
  if (!msg) return std::unexpected(VerifyError::Unreadable);

  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument has to be null and the message is passed
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(VerifyError::Invalid);
  int ok = EVP_DigestVerify(ctx.get(), block->sig.data(), block->sig.size(),
                            reinterpret_cast<const unsigned char*>(msg->data()), msg->size());
  // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for other errors,
  // so only 1 counts.
  if (ok != 1) return std::unexpected(VerifyError::Invalid);
  return {};
}

} // namespace

std::expected<void, VerifyError> verify(const std::filesystem::path& file,
                                        std::string_view publisher_key_hex) {
  // Tested before the file is opened, so a bad key gives NoPublisher even when the file is
  // unreadable too.
  if (!parse_key_hex(publisher_key_hex)) return std::unexpected(VerifyError::NoPublisher);
  File f(std::fopen(file.c_str(), "rb"));
  return verify_stream(f.get(), layout_for(file), publisher_key_hex);
}

// A descriptor has no name to read a layout from, so the caller states it. The copy made here
// shares its file position with fd, so the caller's position moves.
std::expected<void, VerifyError> verify(int fd, Layout layout, std::string_view publisher_key_hex) {
  if (!parse_key_hex(publisher_key_hex)) return std::unexpected(VerifyError::NoPublisher);
  // A stream of its own over a copy of the descriptor; the caller's stays open.
  int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  File f(own < 0 ? nullptr : ::fdopen(own, "rb"));
  // fdopen takes over the descriptor only on success; on failure it has to be closed here.
  if (own >= 0 && !f) ::close(own);
  return verify_stream(f.get(), layout, publisher_key_hex);
}

std::expected<bool, std::string> is_signed(const std::filesystem::path& file) {
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) return std::unexpected(os_error(errno));
  auto size = file_size(f.get());
  if (!size) return std::unexpected(os_error(errno));
  // Tells only that a block is in place; the signature itself is not checked, so no key is needed.
  return find_block(f.get(), layout_for(file), *size).has_value();
}

std::expected<void, std::string> sign(const std::filesystem::path& file,
                                      const std::filesystem::path& private_key_pem) {
  Bio bio(BIO_new_file(private_key_pem.c_str(), "r"));
  if (!bio) return std::unexpected("cannot read key " + private_key_pem.string());
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected("not a PEM private key: " + private_key_pem.string());
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected("key is not Ed25519");

  // Filled in the inner scope, which closes the reading stream before the file is opened again for
  // appending.
  std::string block;
  {
    File f(std::fopen(file.c_str(), "rb"));
    if (!f) return std::unexpected(file.string() + ": " + os_error(errno));
    auto size = file_size(f.get());
    if (!size) return std::unexpected(file.string() + ": " + os_error(errno));
    const Layout layout = layout_for(file);
    if (find_block(f.get(), layout, *size)) return std::unexpected("already signed");
    if (layout == Layout::DebMember) {
      char magic[8];
      if (!read_at(f.get(), 0, magic, sizeof magic) || kArMagic != std::string_view(magic, 8))
        return std::unexpected("not an ar archive: " + file.string());
      // Members start on even offsets; a well-formed archive ends on one.
      if (*size % 2 != 0) return std::unexpected("ar archive of odd length: " + file.string());
    }
    auto msg = signed_message(f.get(), layout, *size);
    if (!msg) return std::unexpected(file.string() + ": read failed");

    MdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, kSigLen> sig{};
    std::size_t sig_len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sig_len,
                       reinterpret_cast<const unsigned char*>(msg->data()), msg->size()) != 1 ||
        sig_len != kSigLen)
      return std::unexpected("signing failed");

    const std::string_view sig_text(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The field order differs by layout and must match the offsets in find_block: signature first
    // in the trailer, last in the member.
    if (layout == Layout::Trailer) {
      block.append(sig_text);
      block.append(kMagic);
      put_u64(block, *size);
    } else {
      block = member_header();
      block.append(kMagic);
      put_u64(block, *size);
      block.append(sig_text);
    }
  }

  // Append mode leaves the signed bytes as they are and puts the block right after them.
  File out(std::fopen(file.c_str(), "ab"));
  if (!out) return std::unexpected(file.string() + ": " + os_error(errno));
  if (std::fwrite(block.data(), 1, block.size(), out.get()) != block.size() ||
      std::fflush(out.get()) != 0)
    return std::unexpected(file.string() + ": " + os_error(errno));
  // release() gives up ownership so that the stream is closed once and the result of fclose, which
  // can report a late write error, is seen; the deleter would drop it.
  if (std::fclose(out.release()) != 0)
    return std::unexpected(file.string() + ": " + os_error(errno));
  return {};
}

} // namespace talvo::installer_signature
