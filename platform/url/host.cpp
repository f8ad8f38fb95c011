/*
 * Turns the host text of a URL into a kind and one canonical spelling, or nullopt when it is
 * malformed. parse_host sends bracketed text to the IPv6 parser, percent-encodes the host of a
 * non-special URL as it stands, and takes the rest through percent-decoding and domain_to_ascii.
 * Only the ASCII result of that mapping is tested for being an IPv4 address, so digits that appear
 * through decoding or mapping count too. Non-ASCII labels go to libidn2 first; the Punycode coder
 * here serves the labels it refuses and the check of labels that arrive already encoded.
 */
#include "platform/url/host.hpp"

#include "platform/url/percent_encode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <glib.h>
#include <idn2.h>
#include <memory>
#include <vector>

namespace talvo::url::detail {
namespace {

constexpr bool is_forbidden_host(char32_t c) {
  switch (c) {
  case 0x00:
  case 0x09:
  case 0x0a:
  case 0x0d:
  case ' ':
  case '#':
  case '/':
  case ':':
  case '<':
  case '>':
  case '?':
  case '@':
  case '[':
  case '\\':
  case ']':
  case '^':
  case '|':
    return true;
  default:
    return false;
  }
}

// Domains refuse more than opaque hosts do: also the remaining C0 controls, DEL and '%', which at
// this stage can only be left over after percent-decoding or mapping.
constexpr bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// is_forbidden_domain for each ASCII byte, for the loop over plain domains.
constexpr auto kForbiddenDomainByte = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c)
    table[c] = is_forbidden_domain(c);
  return table;
}();

// ---- Punycode (RFC 3492) ---------------------------------------------------

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

// Gives the bias for the next number from the size of the last delta. The first delta is damped
// much harder, since it also spans the jump from 128 to the first code point. The loop limit is 35
// * 26 / 2 = 455.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Digits 0 to 25 are 'a' to 'z' and 26 to 35 are '0' to '9'; d must be below 36.
char encode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

// Writes the ASCII characters first, then one variable-length number per other character, in
// rising code point order. Each number codes the distance in (code point, position) steps from the
// previous insertion. "bücher" gives "bcher-", then delta (252 - 128) * 6 + 1 = 745, written as
// "kva". The caller adds the "xn--" prefix.
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    // Starts above the last code point; while characters remain unhandled, the scan finds one that
    // is at least n, so m ends as a real character.
    std::uint32_t m = 0x10ffff + 1;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Tests by division before the multiplication below, so that delta cannot wrap around.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      // Each smaller character already present is one more position the decoder steps over; a wrap
      // to zero means overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // The threshold t is k - bias kept within 1 to 26. A digit below t ends the number,
          // which is how the decoder finds the boundary without a separator.
          std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out += encode_digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += encode_digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// Reverses punycode_encode: each number advances i, whose quotient by the new length raises n and
// whose remainder is the insertion position. For "bcher-kva" the digits 10, 21 and 0 give 10 + 21
// * 35 = 745; with length 6 that is n = 128 + 124 = 252 at position 1, so "bücher".
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  std::size_t start = 0;
  // The last hyphen is the delimiter, since the literal part may contain hyphens itself.
  if (auto dash = input.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out += static_cast<unsigned char>(input[i]);
    }
    start = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = start; in < input.size();) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Input that ends before a digit below the threshold is a cut number.
      if (in >= input.size()) return std::nullopt;
      char c = input[in++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z')
        digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z')
        digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9')
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      else
        return std::nullopt;
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, len, old_i == 0);
    // Checked before the addition, so n stays within the Unicode range; surrogates are refused
    // below.
    if (i / len > 0x10ffff - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
    // The remainder is at most the old length, so inserting at the end is the furthest case. The
    // increment after it makes the next number count from behind this character.
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// ---- UTS #46 through libidn2 -----------------------------------------------

struct FreeDeleter {
  // libidn2 allocates its result with malloc, so it must be released with free, not delete.
  void operator()(char* p) const { std::free(p); }
};

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// Narrows each code point to a char, so callers check is_ascii first.
std::string lower_ascii(std::u32string_view s) {
  std::string out;
  for (char32_t c : s)
    out += static_cast<char>(ascii_lower(c));
  return out;
}

bool starts_with_xn(std::string_view s) {
  return s.size() >= 4 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'n' && s[2] == '-' &&
         s[3] == '-';
}

std::optional<std::string> idn2_label(std::u32string_view label) {
  char* raw = nullptr;
  const int rc =
      idn2_to_ascii_8z(utf8_encode(label).c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes ownership before the result code is looked at, so every return path releases the buffer.
  std::unique_ptr<char, FreeDeleter> out(raw);
  if (rc != IDN2_OK) return std::nullopt;
  return std::string(out.get());
}

// Symbols and punctuation that IDNA2008 disallows are valid here (UTS #46
// marks them NV8), but libidn2 refuses them; such a label is mapped one code
// point at a time, keeping those as they are.
std::optional<std::string> map_label_by_code_point(std::u32string_view label) {
  std::u32string mapped;
  for (char32_t c : label) {
    if (c < 0x80) {
      mapped += ascii_lower(c);
      continue;
    }
    char* raw = nullptr;
    // The result is either plain ASCII, as when a fullwidth letter maps to a basic one, or an
    // A-label. The latter is decoded again, because the label must be encoded as a whole at the
    // end.
    const int rc = idn2_to_ascii_8z(utf8_encode(std::u32string_view(&c, 1)).c_str(), &raw,
                                    IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, FreeDeleter> out(raw);
    if (rc == IDN2_OK) {
      std::string_view ascii(out.get());
      if (starts_with_xn(ascii)) {
        auto decoded = punycode_decode(ascii.substr(4));
        if (!decoded) return std::nullopt;
        mapped += *decoded;
      } else {
        for (char a : ascii)
          mapped += static_cast<unsigned char>(a);
      }
      continue;
    }
    // Both have the general category "other symbol" and would otherwise be accepted by the switch.
    if (c == 0xfffc || c == 0xfffd) return std::nullopt;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_MATH_SYMBOL:
    case G_UNICODE_OTHER_SYMBOL:
    case G_UNICODE_MODIFIER_SYMBOL:
    case G_UNICODE_CURRENCY_SYMBOL:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_CONNECT_PUNCTUATION:
      mapped += c;
      break;
    default:
      return std::nullopt;
    }
  }
  if (is_ascii(mapped)) return lower_ascii(mapped);
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  // A lone U+2603 that arrives here has delta 9731 - 128 = 9603 and becomes "xn--n3h".
  return "xn--" + *encoded;
}

// Maps and encodes one label of a domain. libidn2 applies the IDNA2008
// hyphen and length rules, which this processing leaves off (CheckHyphens and
// VerifyDnsLength false); such a label is mapped piece by piece between its
// hyphens and encoded here.
std::optional<std::string> map_label(std::u32string_view label) {
  if (is_ascii(label)) return lower_ascii(label);
  char* raw = nullptr;
  const int rc =
      idn2_to_ascii_8z(utf8_encode(label).c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, FreeDeleter> out(raw);
  if (rc == IDN2_OK) return std::string(out.get());
  if (rc == IDN2_DISALLOWED) return map_label_by_code_point(label);
  if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_TOO_BIG_LABEL &&
      rc != IDN2_TOO_BIG_DOMAIN)
    return std::nullopt;
  std::u32string mapped;
  std::size_t begin = 0;
  bool any_piece = false;
  // The bound includes label.size(), so a trailing hyphen is followed by one last empty piece;
  // then begin passes the end and the loop stops.
  while (begin <= label.size()) {
    std::size_t end = label.find(U'-', begin);
    if (end == std::u32string_view::npos) end = label.size();
    std::u32string_view piece = label.substr(begin, end - begin);
    if (!piece.empty()) {
      any_piece = true;
      if (is_ascii(piece)) {
        for (char32_t c : piece)
          mapped += ascii_lower(c);
      } else {
        auto ascii = idn2_label(piece);
        // A piece can itself hold a symbol that libidn2 refuses, so it gets the same second
        // attempt as a whole label.
        if (!ascii) ascii = map_label_by_code_point(piece);
        if (!ascii) return std::nullopt;
        if (starts_with_xn(*ascii)) {
          auto decoded = punycode_decode(std::string_view(*ascii).substr(4));
          if (!decoded) return std::nullopt;
          mapped += *decoded;
        } else {
          for (char c : *ascii)
            mapped += static_cast<unsigned char>(c);
        }
      }
    }
    // Puts back each hyphen the split removed, so doubled, leading and trailing ones survive in
    // place.
    if (end < label.size()) mapped += U'-';
    begin = end + 1;
  }
  if (!any_piece) return lower_ascii(label);
  if (is_ascii(mapped)) return lower_ascii(mapped);
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

} // namespace

// Maps label by label and joins the results with dots. Empty labels are kept, so "a..b" and a
// trailing dot pass through unchanged, while a wholly empty result is refused.
std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  // U+0000 is a forbidden domain code point; IDNA works on C strings and would cut the label at it.
  if (domain.find(U'\0') != std::u32string_view::npos) return std::nullopt;
  std::u32string input(domain);
  // These ideographic, fullwidth and halfwidth full stops also separate labels, so they must
  // become '.' before the split.
  for (char32_t& c : input)
    if (c == 0x3002 || c == 0xff0e || c == 0xff61) c = '.';

  std::vector<std::u32string> labels;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = input.find(U'.', begin);
    if (end == std::u32string::npos) {
      labels.emplace_back(input.substr(begin));
      break;
    }
    labels.emplace_back(input.substr(begin, end - begin));
    begin = end + 1;
  }

  std::string result;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::u32string& label = labels[i];
    std::string ascii;
    if (is_ascii(label)) {
      ascii = lower_ascii(label);
      if (starts_with_xn(ascii)) {
        // An A-label must decode to a label that maps to itself.
        auto decoded = punycode_decode(std::string_view(ascii).substr(4));
        // An A-label that decodes to nothing or to pure ASCII had no reason to be encoded:
        // "xn--abc-" decodes to "abc" and is refused.
        if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
        auto again = map_label(*decoded);
        // The label was lower-cased before this comparison, so "XN--N3H" is held against
        // "xn--n3h".
        if (!again || *again != ascii) return std::nullopt;
      }
    } else {
      auto mapped = map_label(label);
      if (!mapped) return std::nullopt;
      ascii = *mapped;
    }
    if (i > 0) result += '.';
    result += ascii;
  }
  if (result.empty()) return std::nullopt;
  // Runs on the mapped text, so a forbidden character produced by the mapping is refused as well.
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return result;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // NOTE: for an all-ASCII domain without an A-label, mapping only lower-cases
  // (every ASCII code point is valid or mapped under these settings, and the
  // Bidi and joiner rules have nothing to act on), so IDNA is skipped.
  bool plain = true;
  for (std::size_t i = 0; plain && i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    // "xn--" matters only at the start of a label, at index 0 or just after a dot; "axn--b" stays
    // on the short path.
    plain = c < 0x80 && !((i == 0 || domain[i - 1] == '.') && starts_with_xn(domain.substr(i)));
  }
  if (!plain) return domain_to_ascii(utf8_decode(domain));
  if (domain.empty()) return std::nullopt;
  std::string result(domain);
  for (char& c : result) {
    const auto u = static_cast<unsigned char>(c);
    // The index stays below 128, because a byte of 0x80 or more has already sent the domain to the
    // full mapping above.
    if (kForbiddenDomainByte[u]) return std::nullopt;
    c = static_cast<char>(ascii_lower(u));
  }
  return result;
}

namespace {

// Parses one IPv4 part; nullopt when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix selects the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for either prefix and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty here, and it counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Saturate: anything past 2^32 fails the same way.
    value = value > (1ull << 33) ? value : value * radix + static_cast<unsigned>(d);
  }
  return value;
}

// A single trailing dot is ignored by the IPv4 steps.
std::string_view without_trailing_dot(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  return input;
}

bool ends_in_a_number(std::string_view input) {
  input = without_trailing_dot(input);
  const auto dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  input = without_trailing_dot(input);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t begin = 0;;) {
    // Reached with four numbers stored and another part to come, so a fifth part fails.
    if (count == numbers.size()) return std::nullopt;
    const auto end = std::min(input.find('.', begin), input.size());
    auto n = parse_ipv4_number(input.substr(begin, end - begin));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (end == input.size()) break;
    begin = end + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all bytes the earlier parts leave over. "127.1" has count 2, so the
  // limit is 2^24, and 1 + (127 << 24) is 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i > 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills pieces from the left and remembers in compress where the text after "::" begins; once the
// count is known, the pieces behind the gap move to the end. Without "::" exactly eight pieces are
// required.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> char32_t {
    // The value past the end equals no character, so the tests below can look ahead without
    // checking bounds.
    return k < input.size() ? static_cast<unsigned char>(input[k]) : 0xffffffff;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (p < input.size()) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon after a piece is consumed with that piece, so one seen here completes a "::",
      // which may occur only once.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // Goes back over the digits just read as hexadecimal, to read them again as decimal.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" a second colon still follows and is handled
      // by the next round.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Swaps the pieces behind the gap with the zeros at the end, last one first. In "1::2" the 2
    // sits at index 2 with compress 2 and piece_index 3, so one swap moves it to index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier piece its colon is already written, so one more completes "::"; at index
      // 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

} // namespace

// The order of the steps matters: brackets are recognised before anything is decoded, and the IPv4
// test needs the finished ASCII domain. An empty input gives an empty opaque host when the flavour
// is NotSpecial and nullopt otherwise.
std::optional<Host> parse_host(std::string_view input, HostFlavour flavour) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (flavour == HostFlavour::NotSpecial) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    Host host{HostKind::Opaque, {}};
    percent_encode_bytes(input, EncodeSet::C0Control, host.serialized);
    return host;
  }
  // Declared outside the block because input becomes a view into it and is read afterwards.
  std::string decoded;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    input = decoded;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return Host{HostKind::Ipv4, serialize_ipv4(*ipv4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

} // namespace talvo::url::detail
