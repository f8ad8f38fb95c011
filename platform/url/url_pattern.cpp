/*
 * Compiles URL patterns into one matcher per URL component and runs URLs through those matchers. A
 * constructor string is first cut into component texts, which are merged with a base URL; a
 * component still absent becomes "*". Each text is tokenized, parsed into parts, canonicalized
 * piece by piece, and turned into a normalized pattern string plus a matcher. Matching hands the
 * canonical components of a URL to the matchers, and one failure rejects the URL. Components are
 * held by position, so the order in which compile() appends them, the order of the values given to
 * match() and the numbering of Component must agree. Errors travel inside as PatternError, which
 * the public entry points turn into an error string or a non-match.
 */
#include "platform/url/url_pattern.hpp"

#include "platform/url/parser.hpp"
#include "platform/url/percent_encode.hpp"

#include <charconv>
#include <functional>
#include <glib.h>

namespace talvo::url {

namespace detail {

// One instruction of a component's matcher: a small backtracking-free VM, so
// matching is linear in the input and needs no recursion over it.
struct Inst {
  // Char, AnyExcept and Any consume one byte; the others act without consuming. Save and Mark both
  // store the position in register x, Progress drops a thread that has not moved since its Mark,
  // and Match counts only at the end of the input.
  enum class Op : std::uint8_t { Char, AnyExcept, Any, Split, Jmp, Save, Mark, Progress, Match } op;
  char c = 0;
  int x = 0, y = 0; // jump targets (Split prefers x), or the save slot in x
};

// Most components are plain text, or plain text around one "*": those are
// matched by comparing the ends of the input, without the program.
enum class Shape : std::uint8_t { Program, Fixed, Wildcard };

// names[g] owns the registers 2g and 2g + 1, so names must stay in the order in which
// build_program numbers the groups. The shape is consulted before the program; program and slots
// matter only while it is Program.
struct CompiledComponent {
  std::string pattern;
  std::vector<std::string> names;
  std::vector<Inst> program;
  std::size_t slots = 0; // two per group, then one per loop guard
  bool ignore_case = false;
  bool has_regexp_groups = false;
  Shape shape = Shape::Program;
  std::string head, tail; // Fixed: all of the text in head; Wildcard: the text either side

  // True for a lone "*" without a modifier. Callers use it to skip producing a value that could
  // not change the outcome.
  bool matches_anything() const { return shape == Shape::Wildcard && head.empty() && tail.empty(); }
};

} // namespace detail

namespace {

using namespace detail; // code point helpers
using detail::CompiledComponent;
using detail::Inst;

// Thrown by fail() and caught in compile() and in the exec() that takes a UrlPatternInit, so it
// does not leave this file.
struct PatternError {
  std::string message;
};

[[noreturn]] void fail(std::string message) {
  throw PatternError{std::move(message)};
}

// ---- Tokenizer -------------------------------------------------------------

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  // Kept apart from Char because parse_pattern_string takes only a Char as the prefix of a
  // following group: "\/:id" yields the fixed text "/" and a group with no prefix.
  EscapedChar,
  // "+" or "?". "*" has its own type because it is a wildcard or a modifier depending on what
  // precedes it.
  OtherModifier,
  Asterisk,
  End,
  // Appears only under the Lenient policy; Strict throws at the same place.
  InvalidChar
};
enum class Policy { Strict, Lenient };

// index is where the token starts in code points, counting its leading "\", ":" or "(", while
// value leaves those out. For "\:" at position 4, index is 4 and value is ":". Slicing the input
// by index therefore keeps the syntax characters.
struct Token {
  TokenType type;
  std::size_t index;
  std::u32string value;
};

bool is_valid_name_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
    return !first && is_ascii_digit(c);
  }
  if (!first && (c == 0x200c || c == 0x200d)) return true;
  if (c == 0x2118 || c == 0x212e || c == 0x309b || c == 0x309c) return true; // Other_ID_Start
  // NOTE: GLib's categories stand in for ID_Start and ID_Continue.
  const auto u = static_cast<gunichar>(c);
  if (g_unichar_isalpha(u)) return true;
  if (first) return g_unichar_type(u) == G_UNICODE_LETTER_NUMBER;
  // Digits and combining marks may continue a name but not start one.
  switch (g_unichar_type(u)) {
  case G_UNICODE_LETTER_NUMBER:
  case G_UNICODE_DECIMAL_NUMBER:
  case G_UNICODE_NON_SPACING_MARK:
  case G_UNICODE_SPACING_MARK:
  case G_UNICODE_CONNECT_PUNCTUATION:
    return true;
  default:
    return false;
  }
}

// Splits the input in one pass and ends the list with an End token whose index is the input
// length. Later stages rely on that sentinel to stop and to find the end of the last component.
std::vector<Token> tokenize(std::u32string_view input, Policy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  // Records the token at the current index before advancing, so index must not be moved by the
  // caller.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back(Token{type, index, std::u32string(input.substr(value_pos, value_len))});
    index = next;
  };
  auto error = [&](std::size_t next, std::size_t value_pos) {
    if (policy == Policy::Strict) fail("invalid pattern syntax at " + std::to_string(value_pos));
    add(TokenType::InvalidChar, next, value_pos, next - value_pos);
  };
  const std::size_t n = input.size();
  while (index < n) {
    const char32_t c = input[index];
    const std::size_t next = index + 1;
    if (c == '*') {
      add(TokenType::Asterisk, next, index, 1);
    } else if (c == '+' || c == '?') {
      add(TokenType::OtherModifier, next, index, 1);
    } else if (c == '\\') {
      // A trailing backslash has nothing to escape.
      if (index == n - 1) {
        error(next, index);
        continue;
      }
      add(TokenType::EscapedChar, next + 1, next, 1);
    } else if (c == '{') {
      add(TokenType::Open, next, index, 1);
    } else if (c == '}') {
      add(TokenType::Close, next, index, 1);
    } else if (c == ':') {
      std::size_t pos = next;
      while (pos < n && is_valid_name_code_point(input[pos], pos == next))
        ++pos;
      // No name followed the colon, as in "://" or ":80", where a digit cannot begin a name. Only
      // the colon becomes the invalid token, and scanning resumes right after it.
      if (pos <= next) {
        error(next, index);
        continue;
      }
      add(TokenType::Name, pos, next, pos - next);
    } else if (c == '(') {
      std::size_t depth = 1, pos = next;
      const std::size_t start = next;
      bool bad = false;
      while (pos < n) {
        char32_t r = input[pos];
        // The body must be ASCII and may not begin with "?".
        if (r >= 0x80 || (pos == start && r == '?')) {
          bad = true;
          break;
        }
        if (r == '\\') {
          if (pos == n - 1 || input[pos + 1] >= 0x80) {
            bad = true;
            break;
          }
          // Skips the escaped character too, so "\)" does not close the group.
          pos += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (r == '(') {
          // A nested "(" is accepted only when "?" follows, as in "(?:", because a plain one would
          // open a second capturing group.
          ++depth;
          if (pos == n - 1 || input[pos + 1] != '?') {
            bad = true;
            break;
          }
        }
        ++pos;
      }
      // Rejects a bad, unclosed or empty group. With "()" at index 0, start is 1 and pos ends at
      // 2, so the length 2 - 1 - 1 is 0. The depth test comes before the subtraction, which would
      // wrap around for a "(" that ends the input.
      if (bad || depth != 0 || pos - start - 1 == 0) {
        error(start, index);
        continue;
      }
      add(TokenType::Regexp, pos, start, pos - start - 1);
    } else {
      add(TokenType::Char, next, index, 1);
    }
  }
  tokens.push_back(Token{TokenType::End, index, {}});
  return tokens;
}

// ---- Parts -----------------------------------------------------------------

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a component. Fixed text keeps its text in value and has an empty name; a group
// keeps its text in prefix and suffix, and its name is either written by the pattern's author or a
// running number. The modifier covers prefix, group and suffix together.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::None;
  std::string name, prefix, suffix;
};

// delimiter is the byte a named group may not cross; prefix is the character that, written
// directly before a group, becomes part of it and so falls under its modifier.
struct Options {
  char delimiter = 0; // 0: none
  char prefix = 0;
  bool ignore_case = false;
};

// With no delimiter, ":name" matches any run of one or more bytes.
constexpr Options kDefaultOptions{};
constexpr Options kHostnameOptions{'.', 0, false};
constexpr Options kPathnameOptions{'/', '/', false};

using Encoder = std::function<std::string(const std::string&)>;

// The result doubles as a key: parse_pattern_string compares a written group against it to
// recognize a segment wildcard. It gives "[^\/]+?" for paths, "[^\.]+?" for hostnames and "[^]+?"
// without a delimiter.
std::string segment_wildcard_regexp(const Options& options) {
  std::string out = "[^";
  if (options.delimiter) {
    // Escaped as a regexp would escape it.
    if (std::string_view(".+*?^${}()[]|/\\").find(options.delimiter) != std::string_view::npos)
      out += '\\';
    out += options.delimiter;
  }
  return out + "]+?";
}

// Turns one component's pattern into parts by recursive descent over the tokens. Plain text
// collects in pending and is encoded only once a group or the end is reached, so neighbouring
// characters are canonicalized as one string. Throws PatternError on syntax errors, and whatever
// encode throws passes through.
std::vector<Part> parse_pattern_string(std::string_view input, const Options& options,
                                       const Encoder& encode) {
  const std::vector<Token> tokens = tokenize(utf8_decode(input), Policy::Strict);
  const std::string segment = segment_wildcard_regexp(options);
  std::vector<Part> parts;
  std::string pending;
  std::size_t i = 0;
  int next_numeric = 0;

  // Reading tokens[i] needs no bounds check because End matches no other type and is consumed
  // last, which ends the loop.
  auto try_consume = [&](TokenType type) -> const Token* {
    if (tokens[i].type != type) return nullptr;
    return &tokens[i++];
  };
  auto try_modifier = [&]() -> const Token* {
    if (auto t = try_consume(TokenType::OtherModifier)) return t;
    return try_consume(TokenType::Asterisk);
  };
  // After a name, "*" is left for try_modifier: ":id*" is a repeated group, not a group followed
  // by a wildcard.
  auto try_regexp_or_wildcard = [&](const Token* name) -> const Token* {
    const Token* t = try_consume(TokenType::Regexp);
    if (!name && !t) t = try_consume(TokenType::Asterisk);
    return t;
  };
  auto consume_required = [&](TokenType type) {
    if (!try_consume(type)) fail("unexpected text in pattern");
  };
  auto consume_text = [&] {
    std::string out;
    while (true) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) break;
      out += utf8_encode(t->value);
    }
    return out;
  };
  // Must run before a group is pushed, or the text would land after the group it precedes.
  auto flush_pending = [&] {
    if (pending.empty()) return;
    parts.push_back(Part{PartType::FixedText, encode(pending), Modifier::None, "", "", ""});
    pending.clear();
  };
  // Shared by the bare form ("/:id?") and the braced form ("{a:id.b}?"). Either token pointer may
  // be null, meaning that element was absent.
  auto add_part = [&](std::string prefix, const Token* name_token, const Token* regexp_or_wildcard,
                      std::string suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == U"?")
        modifier = Modifier::Optional;
      else if (modifier_token->value == U"*")
        modifier = Modifier::ZeroOrMore;
      else
        modifier = Modifier::OneOrMore;
    }
    // Braces without a group or modifier have no effect, so "{ab}c" continues as the plain text
    // "abc" and gives one part.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending += prefix;
      return;
    }
    flush_pending();
    if (!name_token && !regexp_or_wildcard) {
      // An empty "{}" with a modifier matches nothing extra and is dropped.
      if (prefix.empty()) return;
      parts.push_back(Part{PartType::FixedText, encode(prefix), modifier, "", "", ""});
      return;
    }
    std::string regexp_value;
    if (!regexp_or_wildcard)
      regexp_value = segment;
    else if (regexp_or_wildcard->type == TokenType::Asterisk)
      regexp_value = ".*";
    else
      regexp_value = utf8_encode(regexp_or_wildcard->value);
    PartType type = PartType::Regexp;
    // Spelled-out forms fold into the built-in wildcards, so "(.*)" equals "*", and "([^\/]+?)" in
    // a special URL's path equals an unnamed segment group. A regexp with other text reaches the
    // fail() below, since the matcher has no regexp engine.
    if (regexp_value == segment) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == ".*") {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    if (type == PartType::Regexp) fail("regexp groups are not supported: (" + regexp_value + ")");
    std::string name;
    if (name_token)
      name = utf8_encode(name_token->value);
    else
      name = std::to_string(next_numeric++);
    // Fixed parts have an empty name and cannot collide. Generated names are digits, which a
    // written name cannot start with, so a clash arises only between two written names.
    for (const auto& p : parts)
      if (p.name == name) fail("duplicate group name: " + name);
    parts.push_back(Part{type, regexp_value, modifier, name, encode(prefix), encode(suffix)});
  };

  while (i < tokens.size()) {
    const Token* char_token = try_consume(TokenType::Char);
    const Token* name_token = try_consume(TokenType::Name);
    const Token* regexp_or_wildcard = try_regexp_or_wildcard(name_token);
    if (name_token || regexp_or_wildcard) {
      std::string prefix = char_token ? utf8_encode(char_token->value) : "";
      // The character before a group joins it only when it is the option's prefix. In a path,
      // "/:id?" makes the slash optional together with the group; in "a:id?" the "a" stays
      // required text.
      if (!prefix.empty() &&
          !(options.prefix && prefix.size() == 1 && prefix[0] == options.prefix)) {
        pending += prefix;
        prefix.clear();
      }
      flush_pending();
      const Token* modifier_token = try_modifier();
      add_part(prefix, name_token, regexp_or_wildcard, "", modifier_token);
      continue;
    }
    const Token* fixed = char_token;
    if (!fixed) fixed = try_consume(TokenType::EscapedChar);
    if (fixed) {
      pending += utf8_encode(fixed->value);
      continue;
    }
    if (try_consume(TokenType::Open)) {
      // Without a name or wildcard inside the braces, this call takes all of the text and the
      // later suffix is empty.
      std::string prefix = consume_text();
      name_token = try_consume(TokenType::Name);
      regexp_or_wildcard = try_regexp_or_wildcard(name_token);
      std::string suffix = consume_text();
      consume_required(TokenType::Close);
      const Token* modifier_token = try_modifier();
      add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier_token);
      continue;
    }
    // Whatever is left must be End; a stray "}" or a modifier with nothing to modify fails here.
    flush_pending();
    consume_required(TokenType::End);
  }
  return parts;
}

// ---- Pattern strings -------------------------------------------------------

std::string escape_pattern_string(std::string_view input) {
  // Covers the characters that tokenize() treats as syntax, so the result reads back as plain
  // text. "/" is not among them, which lets process_init look for slashes in an escaped path.
  std::string out;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

const char* modifier_string(Modifier m) {
  switch (m) {
  case Modifier::ZeroOrMore:
    return "*";
  case Modifier::Optional:
    return "?";
  case Modifier::OneOrMore:
    return "+";
  case Modifier::None:
    break;
  }
  return "";
}

bool first_is_name_code_point(std::string_view s) {
  auto cps = utf8_decode(s);
  // Asks about a continuing character, not a first one, since the text would follow a name: "1"
  // after ":id" would be absorbed into it.
  return !cps.empty() && is_valid_name_code_point(cps.front(), false);
}

// Writes the parts back as pattern text that parses to the same parts. Braces and explicit "(...)"
// forms are added only where the short form would be read differently next to its neighbours.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += "{" + escape_pattern_string(part.value) + "}" + modifier_string(part.modifier);
      continue;
    }
    // Generated names are numbers and stay unwritten, as parsing numbers the groups again in the
    // same order.
    const bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    const bool prefix_is_option =
        options.prefix && part.prefix.size() == 1 && part.prefix[0] == options.prefix;
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && !prefix_is_option);
    // A bare name runs on into what follows, so ":id" before the text "x" must be written
    // "{:id}x". An unnamed group after it prints as "(...)" or "*", which would be taken as the
    // name's own regexp or modifier.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText)
        needs_grouping = first_is_name_code_point(next->value);
      else
        needs_grouping = is_ascii_digit(static_cast<unsigned char>(next->name[0]));
    }
    // Text ending in the prefix character would hand it to the group on reparsing. "/{:id}" keeps
    // its braces because "/:id" would move the slash into the group.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() && options.prefix &&
        previous->value.back() == options.prefix)
      needs_grouping = true;
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // Directly after an unmodified group "*" would read as that group's modifier, so two
      // adjacent wildcards come out as "*(.*)".
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty()))
        result += '*';
      else
        result += "(.*)";
    }
    // Separates the name from a suffix that could continue it: ":id" with the suffix "x" is
    // written "{:id\x}".
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        first_is_name_code_point(part.suffix))
      result += '\\';
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += '}';
    result += modifier_string(part.modifier);
  }
  return result;
}

// ---- Matcher program -------------------------------------------------------

class Builder {
public:
  using Emit = std::function<void()>;
  std::vector<Inst> prog;
  int next_register = 0; // numbered after the group slots by build_program

  int here() const { return static_cast<int>(prog.size()); }
  int emit(Inst::Op op, char c = 0, int x = 0, int y = 0) {
    prog.push_back(Inst{op, c, x, y});
    return here() - 1;
  }
  void literal(std::string_view s) {
    for (char c : s)
      emit(Inst::Op::Char, c);
  }
  // Emits the group's own value without its captures. The full wildcard is greedy and may be
  // empty; the segment wildcard needs at least one byte.
  void value(const Part& part, const Options& options) {
    if (part.type == PartType::FullWildcard) {
      star([&] { emit(Inst::Op::Any); }, true);
    } else {
      // One or more non-delimiter bytes, as few as possible.
      const int body = here();
      emit(options.delimiter ? Inst::Op::AnyExcept : Inst::Op::Any, options.delimiter);
      // Laid out as body, then Split. x is the instruction after the Split and is preferred, which
      // makes the loop leave as early as it can; y goes back for another byte.
      emit(Inst::Op::Split, 0, here() + 1, body);
    }
  }
  void group(int slot, const Emit& body) {
    emit(Inst::Op::Save, 0, 2 * slot);
    body();
    emit(Inst::Op::Save, 0, 2 * slot + 1);
  }
  // An iteration of a loop that consumes nothing fails, as in a JS regexp.
  void guarded(const Emit& body) {
    // Each call takes a fresh register, even when one body is emitted twice, so nested loops do
    // not overwrite each other's start position.
    const int reg = next_register++;
    emit(Inst::Op::Mark, 0, reg);
    body();
    emit(Inst::Op::Progress, 0, reg);
  }
  // The Split is emitted before its targets are known and patched once they are. x enters the
  // body, so taking it is preferred over skipping it.
  void optional(const Emit& body) {
    const int split = emit(Inst::Op::Split);
    prog[split].x = here();
    guarded(body);
    prog[split].y = here();
  }
  // Layout: Split, guarded body, Jmp back to the Split, exit. The guard matters when the body can
  // be empty, as in "**": an empty round would otherwise return to the Split without progress.
  void star(const Emit& body, bool) {
    const int split = emit(Inst::Op::Split);
    prog[split].x = here();
    guarded(body);
    emit(Inst::Op::Jmp, 0, split);
    prog[split].y = here();
  }
  // Emits the body twice, one required copy and one inside the loop, so the body must be
  // repeatable and must not hold a Save that has to cover all rounds.
  void plus(const Emit& body) {
    body();
    star(body, true);
  }
  void modified(Modifier m, const Emit& body) {
    switch (m) {
    case Modifier::None:
      body();
      break;
    case Modifier::Optional:
      optional(body);
      break;
    case Modifier::ZeroOrMore:
      star(body, true);
      break;
    case Modifier::OneOrMore:
      plus(body);
      break;
    }
  }
};

// Translates the parts in order into one program ending in Match. slots receives the register
// count, which is final only after the last loop guard has been handed out.
std::vector<Inst> build_program(const std::vector<Part>& parts, const Options& options,
                                std::size_t& slots) {
  Builder b;
  int slot = 0;
  for (const Part& part : parts)
    slot += part.type != PartType::FixedText;
  // Group registers fill the range from 0 up to twice the group count, and guards start after
  // them. With two groups, captures use 0 to 3 and the first guard gets 4.
  b.next_register = 2 * slot;
  slot = 0;
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      b.modified(part.modifier, [&] { b.literal(part.value); });
      continue;
    }
    const int my_slot = slot++;
    auto value = [&] { b.value(part, options); };
    const bool repeating =
        part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
    // Without prefix or suffix, an optional group wraps the capture, so skipping it leaves the
    // group unset. A repeated one is wrapped by the capture instead, so the group spans all rounds
    // and is an empty string after none.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (!repeating)
        b.modified(part.modifier, [&] { b.group(my_slot, value); });
      else
        b.group(my_slot, [&] { b.modified(part.modifier, value); });
      continue;
    }
    if (!repeating) {
      b.modified(part.modifier, [&] {
        b.literal(part.prefix);
        b.group(my_slot, value);
        b.literal(part.suffix);
      });
      continue;
    }
    // prefix (value (suffix prefix value)*) suffix, optional as a whole for "*".
    auto whole = [&] {
      // For the path part "/:p+" this gives "/" (value ("/" value)*), so "/a/b" captures "a/b":
      // the separators between rounds are inside the group, the outer prefix and suffix outside.
      b.literal(part.prefix);
      b.group(my_slot, [&] {
        value();
        b.star(
            [&] {
              b.literal(part.suffix);
              b.literal(part.prefix);
              value();
            },
            true);
      });
      b.literal(part.suffix);
    };
    // Zero rounds must also drop the prefix and suffix, hence the optional around everything; the
    // group is then unset.
    if (part.modifier == Modifier::ZeroOrMore)
      b.optional(whole);
    else
      whole();
  }
  b.emit(Inst::Op::Match);
  slots = static_cast<std::size_t>(b.next_register);
  return std::move(b.prog);
}

// Folds ASCII letters only; bytes of other characters compare exactly.
char fold(char c, bool ignore_case) {
  return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool text_equals(std::string_view input, std::string_view text, bool ignore_case) {
  if (input.size() != text.size()) return false;
  if (!ignore_case) return input == text;
  for (std::size_t i = 0; i < input.size(); ++i)
    if (fold(input[i], true) != fold(text[i], true)) return false;
  return true;
}

// For the Fixed and Wildcard shapes: whether the input matches, and the
// wildcard's text when it does. With one wildcard between fixed ends, the
// split of the input is the only one possible, so no choice among matches arises.
std::optional<std::string_view> match_shape(const CompiledComponent& component,
                                            std::string_view input) {
  if (component.shape == Shape::Fixed) {
    if (!text_equals(input, component.head, component.ignore_case)) return std::nullopt;
    // An empty view signals success, since fixed text has no group to report.
    return input.substr(0, 0);
  }
  const std::size_t head = component.head.size(), tail = component.tail.size();
  // Keeps the two ends from overlapping: "ab*ba" needs four bytes, so "aba" is refused although it
  // begins with "ab" and ends with "ba".
  if (input.size() < head + tail) return std::nullopt;
  if (!text_equals(input.substr(0, head), component.head, component.ignore_case) ||
      !text_equals(input.substr(input.size() - tail), component.tail, component.ignore_case))
    return std::nullopt;
  // The view points into input, so run() copies it before returning.
  return input.substr(head, input.size() - head - tail);
}

// Reduces the parts to a shape when they are fixed text around at most one
// full wildcard, none of them with a modifier.
void classify(const std::vector<Part>& parts, CompiledComponent& out) {
  // Built in locals and stored only at the end, so each early return leaves out with the shape
  // Program. Segment wildcards, modifiers and a second wildcard take that way out.
  std::string head, tail;
  bool wildcard = false;
  for (const Part& part : parts) {
    if (part.modifier != Modifier::None) return;
    if (part.type == PartType::FixedText) {
      (wildcard ? tail : head) += part.value;
      continue;
    }
    if (part.type != PartType::FullWildcard || wildcard) return;
    head += part.prefix;
    tail = part.suffix;
    wildcard = true;
  }
  out.shape = wildcard ? Shape::Wildcard : Shape::Fixed;
  out.head = std::move(head);
  out.tail = std::move(tail);
}

// Runs the program over the whole input; the highest-priority full match wins,
// as a backtracking regexp engine would pick it.
std::optional<std::vector<std::optional<std::string>>> run(const CompiledComponent& component,
                                                           std::string_view input) {
  if (component.shape != Shape::Program) {
    auto text = match_shape(component, input);
    if (!text) return std::nullopt;
    std::vector<std::optional<std::string>> groups;
    if (component.shape == Shape::Wildcard) groups.emplace_back(std::string(*text));
    return groups;
  }
  const auto& prog = component.program;
  const std::size_t slots = component.slots;
  // A thread waits at a consuming instruction or at Match and carries its own registers, because
  // threads that split may have captured at different positions.
  struct Thread {
    int pc;
    std::vector<std::ptrdiff_t> caps;
  };
  // Holds the last generation in which each instruction was reached. It limits a list to one
  // thread per instruction, which is what keeps the work per byte bounded by the program size.
  std::vector<int> mark(prog.size(), -1);
  std::vector<Thread> current, next;
  std::optional<std::vector<std::ptrdiff_t>> matched;

  // Follows the non-consuming instructions from pc and lists the consuming ones it reaches. The
  // recursion is as deep as the program at most, since a marked instruction returns at once.
  std::function<void(std::vector<Thread>&, int, std::vector<std::ptrdiff_t>, std::size_t, int)>
      add = [&](std::vector<Thread>& list, int pc, std::vector<std::ptrdiff_t> caps,
                std::size_t pos, int gen) {
        // The first arrival has the higher priority, so later ones in the same generation are
        // dropped.
        if (mark[static_cast<std::size_t>(pc)] == gen) return;
        mark[static_cast<std::size_t>(pc)] = gen;
        const Inst& inst = prog[static_cast<std::size_t>(pc)];
        switch (inst.op) {
        case Inst::Op::Jmp:
          add(list, inst.x, std::move(caps), pos, gen);
          break;
        case Inst::Op::Split:
          // x goes first to rank above y, and needs a copy of the registers because y still uses
          // them.
          add(list, inst.x, caps, pos, gen);
          add(list, inst.y, std::move(caps), pos, gen);
          break;
        case Inst::Op::Save:
        case Inst::Op::Mark:
          caps[static_cast<std::size_t>(inst.x)] = static_cast<std::ptrdiff_t>(pos);
          add(list, pc + 1, std::move(caps), pos, gen);
          break;
        case Inst::Op::Progress:
          // An unchanged position means an empty round, and the thread ends here.
          if (caps[static_cast<std::size_t>(inst.x)] != static_cast<std::ptrdiff_t>(pos))
            add(list, pc + 1, std::move(caps), pos, gen);
          break;
        default:
          list.push_back(Thread{pc, std::move(caps)});
        }
      };

  int gen = 0;
  add(current, 0, std::vector<std::ptrdiff_t>(slots, -1), 0, gen);
  for (std::size_t pos = 0;; ++pos) {
    // A new generation per byte clears all marks without touching the array.
    ++gen;
    next.clear();
    for (auto& thread : current) {
      const Inst& inst = prog[static_cast<std::size_t>(thread.pc)];
      if (inst.op == Inst::Op::Match) {
        if (pos == input.size()) {
          // The list is in priority order, so the first thread at Match with all input used is the
          // winner.
          matched = std::move(thread.caps);
          break; // lower-priority threads lose
        }
        // A match before the end is only a prefix match and is discarded; longer threads carry on.
        continue;
      }
      if (pos >= input.size()) continue;
      const char c = input[pos];
      bool ok = false;
      if (inst.op == Inst::Op::Char)
        ok = fold(c, component.ignore_case) == fold(inst.c, component.ignore_case);
      else if (inst.op == Inst::Op::AnyExcept)
        ok = c != inst.c;
      else if (inst.op == Inst::Op::Any)
        ok = true;
      if (ok) add(next, thread.pc + 1, std::move(thread.caps), pos + 1, gen);
    }
    // Stops at the end of the input, or early once no thread survived the byte.
    if (pos >= input.size() || next.empty()) break;
    std::swap(current, next);
  }
  if (!matched) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  for (std::size_t g = 0; g < component.names.size(); ++g) {
    const auto begin = (*matched)[2 * g], end = (*matched)[2 * g + 1];
    // A register still at -1 was never written on the winning path, as for an optional group that
    // was skipped.
    if (begin < 0 || end < 0)
      groups.emplace_back(std::nullopt);
    else
      groups.emplace_back(std::string(
          input.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))));
  }
  return groups;
}

// Builds everything one component needs. encode is applied to each text piece, not to the whole
// pattern, so wildcards and names are not canonicalized. Throws PatternError for bad syntax or a
// piece that encode refuses.
CompiledComponent compile_component(const std::string& input, const Encoder& encode,
                                    const Options& options) {
  auto parts = parse_pattern_string(input, options, encode);
  CompiledComponent out;
  out.pattern = generate_pattern_string(parts, options);
  for (const auto& p : parts)
    if (p.type != PartType::FixedText) out.names.push_back(p.name);
  out.program = build_program(parts, options, out.slots);
  out.ignore_case = options.ignore_case;
  classify(parts, out);
  return out;
}

// run() without the groups.
bool matches(const CompiledComponent& component, std::string_view input) {
  if (component.matches_anything()) return true;
  if (component.shape != Shape::Program) return match_shape(component, input).has_value();
  return run(component, input).has_value();
}

// ---- Canonicalization ------------------------------------------------------

using detail::basic_parse;
using detail::ParseResult;
using detail::State;

// Lets the URL parser judge the scheme by completing it into a whole URL. Pieces arrive
// separately, so "http{s}?" sends "http" and then "s" through here.
std::string canonicalize_protocol(const std::string& value) {
  if (value.empty()) return value;
  auto url = parse(value + "://dummy.test");
  if (!url) fail("invalid protocol: " + value);
  return url->scheme();
}

std::string canonicalize_userinfo(const std::string& value) {
  return percent_encode(utf8_decode(value), EncodeSet::Userinfo);
}

std::string canonicalize_hostname(const std::string& value,
                                  const std::optional<std::string>& protocol) {
  // An empty piece stays empty instead of reaching the parser, and the same holds in the
  // canonicalizers below.
  if (value.empty()) return value;
  Url dummy;
  // NOTE: hosts are parsed as for a special scheme unless a non-special
  // protocol is known, so that patterns and inputs meet in ASCII form.
  const bool plain_scheme =
      protocol && !protocol->empty() &&
      is_ascii_alpha(static_cast<unsigned char>((*protocol)[0])) &&
      protocol->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
  // protocol may itself be a pattern. "http{s}?" contains characters outside the scheme alphabet
  // and is treated as "https", while a literal such as "foo" is used as it stands.
  dummy.record().scheme = plain_scheme && !is_special_scheme(*protocol) ? *protocol : "https";
  if (basic_parse(value, nullptr, dummy, State::Hostname) != ParseResult::Ok)
    fail("invalid hostname: " + value);
  return dummy.hostname();
}

// Checks characters only, not the structure of the address, because a piece around a wildcard may
// be just part of one. Hex digits are lowered, so "[::AB" becomes "[::ab".
std::string canonicalize_ipv6_hostname(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
      fail("invalid IPv6 hostname: " + value);
    out += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The scheme must be in the record before parsing because it decides which port is the default:
// "443" with "https" yields "". Without a protocol the digits are kept.
std::string canonicalize_port(const std::string& value,
                              const std::optional<std::string>& protocol) {
  if (value.empty()) return value;
  Url dummy;
  if (protocol) dummy.record().scheme = *protocol;
  if (basic_parse(value, nullptr, dummy, State::Port) != ParseResult::Ok)
    fail("invalid port: " + value);
  return dummy.port() ? std::to_string(*dummy.port()) : "";
}

std::string canonicalize_pathname(const std::string& value) {
  if (value.empty()) return value;
  const bool leading_slash = value[0] == '/';
  // A piece after a wildcard may lack the leading slash, which the path parser would add. The "/-"
  // prefix supplies one and is cut off again: "foo" is parsed as "/-foo" and returned as "foo".
  const std::string modified = (leading_slash ? "" : "/-") + value;
  Url dummy;
  if (basic_parse(modified, nullptr, dummy, State::PathStart) != ParseResult::Ok)
    fail("invalid pathname: " + value);
  std::string result = dummy.pathname();
  // A piece that collapses to "/" ("x/..") leaves nothing after the "/-" prefix.
  if (leading_slash) return result;
  return result.size() > 2 ? result.substr(2) : std::string();
}

std::string canonicalize_opaque_pathname(const std::string& value) {
  if (value.empty()) return value;
  Url dummy;
  dummy.record().opaque_path = "";
  if (basic_parse(value, nullptr, dummy, State::OpaquePath) != ParseResult::Ok)
    fail("invalid pathname: " + value);
  return dummy.pathname();
}

std::string canonicalize_search(const std::string& value) {
  if (value.empty()) return value;
  Url dummy;
  dummy.record().query = "";
  if (basic_parse(value, nullptr, dummy, State::Query) != ParseResult::Ok)
    fail("invalid search: " + value);
  return dummy.query().value_or("");
}

std::string canonicalize_hash(const std::string& value) {
  if (value.empty()) return value;
  Url dummy;
  dummy.record().fragment = "";
  if (basic_parse(value, nullptr, dummy, State::Fragment) != ParseResult::Ok)
    fail("invalid hash: " + value);
  return dummy.fragment().value_or("");
}

// ---- Init processing -------------------------------------------------------

enum class InitType { Pattern, Url };

// Text taken from a base URL is literal, so for a pattern its syntax characters are escaped:
// "/a(b)" becomes "/a\(b\)".
std::string process_base_string(const std::string& input, InitType type) {
  return type == InitType::Pattern ? escape_pattern_string(input) : input;
}

bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  // In a pattern the first slash may be escaped or sit inside a brace group.
  return (input[0] == '\\' && input[1] == '/') || (input[0] == '{' && input[1] == '/');
}

// Merges init over its base URL over defaults. For a pattern the given texts are copied
// uncanonicalized, since compile_component encodes them later; for a URL they are canonicalized
// here. Throws PatternError on an invalid base or value.
UrlPatternInit process_init(const UrlPatternInit& init, InitType type,
                            const UrlPatternInit& defaults) {
  UrlPatternInit result = defaults;
  result.base_url.reset();
  std::optional<Url> base;
  if (init.base_url) {
    base = parse(*init.base_url);
    if (!base) fail("invalid base URL: " + *init.base_url);
    // A component is inherited only if init gives neither it nor a component to its left, as with
    // relative URLs: a given pathname keeps the base's host but drops its search and hash.
    if (!init.protocol) result.protocol = process_base_string(base->scheme(), type);
    // Patterns do not inherit credentials, so compile() leaves them as "*" and URLs with or
    // without a username match.
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
        !init.username)
      result.username = process_base_string(base->username(), type);
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port &&
        !init.username && !init.password)
      result.password = process_base_string(base->password(), type);
    if (!init.protocol && !init.hostname)
      result.hostname = process_base_string(base->hostname(), type);
    if (!init.protocol && !init.hostname && !init.port)
      result.port = base->port() ? std::to_string(*base->port()) : "";
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = process_base_string(base->pathname(), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search)
      result.search = process_base_string(base->query().value_or(""), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
        !init.hash)
      result.hash = process_base_string(base->fragment().value_or(""), type);
  }
  const bool pattern = type == InitType::Pattern;
  if (init.protocol) {
    std::string stripped = *init.protocol;
    // The trailing ":" is accepted because the URL API's protocol includes it; the "?" of search
    // and the "#" of hash are dropped below for the like reason.
    if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
    result.protocol = pattern ? stripped : canonicalize_protocol(stripped);
  }
  if (init.username)
    result.username = pattern ? *init.username : canonicalize_userinfo(*init.username);
  if (init.password)
    result.password = pattern ? *init.password : canonicalize_userinfo(*init.password);
  // Uses result.protocol, so the protocol has to be settled first, whether given or inherited;
  // port and pathname depend on it too.
  if (init.hostname)
    result.hostname =
        pattern ? *init.hostname : canonicalize_hostname(*init.hostname, result.protocol);
  if (init.port)
    result.port = pattern ? *init.port : canonicalize_port(*init.port, result.protocol);
  if (init.pathname) {
    result.pathname = *init.pathname;
    if (base && base->has_opaque_path() == false && !is_absolute_pathname(*result.pathname, type)) {
      // Resolves a relative path against the base's directory: "/a/b/c" with "d" keeps everything
      // up to the last slash, "/a/b/", and gives "/a/b/d". Dot segments are left to the later
      // canonicalization.
      std::string base_path = process_base_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos)
        result.pathname = base_path.substr(0, slash + 1) + *result.pathname;
    }
    if (!pattern) {
      const std::string protocol = result.protocol.value_or("");
      // An unknown protocol counts as special here, so its path gets ordinary path treatment.
      result.pathname = protocol.empty() || is_special_scheme(protocol)
                            ? canonicalize_pathname(*result.pathname)
                            : canonicalize_opaque_pathname(*result.pathname);
    }
  }
  if (init.search) {
    std::string stripped = *init.search;
    if (!stripped.empty() && stripped[0] == '?') stripped.erase(0, 1);
    result.search = pattern ? stripped : canonicalize_search(stripped);
  }
  if (init.hash) {
    std::string stripped = *init.hash;
    if (!stripped.empty() && stripped[0] == '#') stripped.erase(0, 1);
    result.hash = pattern ? stripped : canonicalize_hash(stripped);
  }
  return result;
}

// Maps the numbering of Component to the struct's members, which lets callers loop over all
// components by index. The reference lives as long as init.
std::optional<std::string>& field(UrlPatternInit& init, Component c) {
  switch (c) {
  case Component::Protocol:
    return init.protocol;
  case Component::Username:
    return init.username;
  case Component::Password:
    return init.password;
  case Component::Hostname:
    return init.hostname;
  case Component::Port:
    return init.port;
  case Component::Pathname:
    return init.pathname;
  case Component::Search:
    return init.search;
  case Component::Hash:
    break;
  }
  return init.hash;
}

// ---- Constructor strings ---------------------------------------------------

bool matches_special_scheme(const CompiledComponent& protocol) {
  // Tests candidates against the compiled pattern, so "http{s}?" and "*" count as special as well
  // as a literal "https".
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (run(protocol, scheme)) return true;
  return false;
}

UrlPatternInit parse_constructor_string(std::string_view input_utf8) {
  const std::u32string input = utf8_decode(input_utf8);
  const std::vector<Token> tokens = tokenize(input, Policy::Lenient);
  enum class S {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };
  UrlPatternInit result;
  S state = S::Init;
  // component_start is the token where the current component begins. token_increment is 1 for a
  // normal step and 0 after a jump, so that the token jumped to is itself examined.
  std::size_t component_start = 0, token_index = 0, token_increment = 1;
  int group_depth = 0, ipv6_depth = 0;
  bool protocol_special = false;

  // Lookahead past the end yields End, whose empty value matches no character.
  auto safe = [&](std::size_t i) -> const Token& {
    return i < tokens.size() ? tokens[i] : tokens.back();
  };
  auto non_special = [&](std::size_t i, char32_t v) {
    const Token& t = safe(i);
    if (t.value.size() != 1 || t.value[0] != v) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  };
  // Cuts from the input by token positions, so escapes, braces and modifiers survive for the later
  // strict parse.
  auto component_string = [&] {
    const std::size_t begin = safe(component_start).index, end = tokens[token_index].index;
    return utf8_encode(std::u32string_view(input).substr(begin, end - begin));
  };
  // Null for the states that own no text: Init, Authority and Done.
  auto slot = [&](S s) -> std::optional<std::string>* {
    switch (s) {
    case S::Protocol:
      return &result.protocol;
    case S::Username:
      return &result.username;
    case S::Password:
      return &result.password;
    case S::Hostname:
      return &result.hostname;
    case S::Port:
      return &result.port;
    case S::Pathname:
      return &result.pathname;
    case S::Search:
      return &result.search;
    case S::Hash:
      return &result.hash;
    default:
      return nullptr;
    }
  };
  // Stores the finished component, fills in the ones skipped, then starts the next one skip tokens
  // further on. The text has to be cut before token_index and component_start move.
  auto change_state = [&](S next, std::size_t skip) {
    if (auto* s = slot(state)) *s = component_string();
    if (state != S::Init && next != S::Done) {
      const bool before_host = state == S::Protocol || state == S::Authority ||
                               state == S::Username || state == S::Password;
      const bool up_to_port = before_host || state == S::Hostname || state == S::Port;
      if (before_host &&
          (next == S::Port || next == S::Pathname || next == S::Search || next == S::Hash) &&
          !result.hostname)
        result.hostname = "";
      if (up_to_port && (next == S::Search || next == S::Hash) && !result.pathname)
        result.pathname = protocol_special ? "/" : "";
      if ((up_to_port || state == S::Pathname) && next == S::Hash && !result.search)
        result.search = "";
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  };
  auto rewind = [&] {
    token_index = component_start;
    token_increment = 0;
  };
  // Rescans the same tokens under another state, used once a later token has shown what the text
  // was.
  auto rewind_and_set = [&](S s) {
    rewind();
    state = s;
  };
  auto is_search_prefix = [&] {
    if (non_special(token_index, '?')) return true;
    if (tokens[token_index].value != U"?") return false;
    if (token_index == 0) return true;
    const TokenType prev = safe(token_index - 1).type;
    // After a name, group or wildcard "?" is a modifier, so "/:id?" has no search while "/a?b"
    // does. An escaped "\?" was already accepted above.
    return !(prev == TokenType::Name || prev == TokenType::Regexp || prev == TokenType::Close ||
             prev == TokenType::Asterisk);
  };
  auto is_hash_prefix = [&] { return non_special(token_index, '#'); };
  auto is_pathname_start = [&] { return non_special(token_index, '/'); };

  while (token_index < tokens.size()) {
    token_increment = 1;
    if (tokens[token_index].type == TokenType::End) {
      if (state == S::Init) {
        // No protocol was found, so the string is relative and its first character decides which
        // component it starts with.
        rewind();
        if (is_hash_prefix())
          change_state(S::Hash, 1);
        else if (is_search_prefix())
          change_state(S::Search, 1);
        else
          change_state(S::Pathname, 0);
        token_index += token_increment;
        continue;
      }
      if (state == S::Authority) {
        // No "@" occurred, so everything since the "//" is host text and is read again as such.
        rewind_and_set(S::Hostname);
        token_index += token_increment;
        continue;
      }
      change_state(S::Done, 0);
      break;
    }
    // Delimiters inside braces belong to the group and do not end a component: in "http{s}?://"
    // the text is skipped up to the "}", which then goes on to the switch.
    if (tokens[token_index].type == TokenType::Open) {
      ++group_depth;
      token_index += token_increment;
      continue;
    }
    if (group_depth > 0) {
      if (tokens[token_index].type == TokenType::Close) {
        --group_depth;
      } else {
        token_index += token_increment;
        continue;
      }
    }
    switch (state) {
    case S::Init:
      if (non_special(token_index, ':')) rewind_and_set(S::Protocol);
      break;
    case S::Protocol:
      if (non_special(token_index, ':')) {
        // Compiled only to learn whether the scheme can be special; compile() builds the stored
        // matcher later. The result affects the next state here and the default pathname in
        // change_state.
        auto protocol =
            compile_component(component_string(), canonicalize_protocol, kDefaultOptions);
        protocol_special = matches_special_scheme(protocol);
        S next = S::Pathname;
        std::size_t skip = 1;
        if (non_special(token_index + 1, '/') && non_special(token_index + 2, '/')) {
          next = S::Authority;
          skip = 3;
        } else if (protocol_special) {
          next = S::Authority;
        }
        change_state(next, skip);
      }
      break;
    case S::Authority:
      // Credentials can be told from a host only once "@" turns up, hence the scan ahead and the
      // rewind.
      if (non_special(token_index, '@'))
        rewind_and_set(S::Username);
      else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
        rewind_and_set(S::Hostname);
      break;
    case S::Username:
      if (non_special(token_index, ':'))
        change_state(S::Password, 1);
      else if (non_special(token_index, '@'))
        change_state(S::Hostname, 1);
      break;
    case S::Password:
      if (non_special(token_index, '@')) change_state(S::Hostname, 1);
      break;
    case S::Hostname:
      // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" only the last one
      // starts the port.
      if (non_special(token_index, '['))
        ++ipv6_depth;
      else if (non_special(token_index, ']'))
        --ipv6_depth;
      else if (non_special(token_index, ':') && ipv6_depth == 0)
        change_state(S::Port, 1);
      else if (is_pathname_start())
        change_state(S::Pathname, 0);
      else if (is_search_prefix())
        change_state(S::Search, 1);
      else if (is_hash_prefix())
        change_state(S::Hash, 1);
      break;
    case S::Port:
      if (is_pathname_start())
        change_state(S::Pathname, 0);
      else if (is_search_prefix())
        change_state(S::Search, 1);
      else if (is_hash_prefix())
        change_state(S::Hash, 1);
      break;
    case S::Pathname:
      if (is_search_prefix())
        change_state(S::Search, 1);
      else if (is_hash_prefix())
        change_state(S::Hash, 1);
      break;
    case S::Search:
      if (is_hash_prefix()) change_state(S::Hash, 1);
      break;
    case S::Hash:
    case S::Done:
      break;
    }
    token_index += token_increment;
  }
  // A string that names a host but no port means the default port, not any port.
  if (result.hostname && !result.port) result.port = "";
  return result;
}

bool hostname_is_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  // Also recognizes an opening bracket that is escaped or inside a brace group.
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

} // namespace

// Defaulted here rather than in the header because CompiledComponent is complete only in this
// file, and copying or destroying the components needs its definition.
UrlPattern::UrlPattern() = default;
UrlPattern::UrlPattern(const UrlPattern&) = default;
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(const UrlPattern&) = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view constructor_string) {
  return compile(constructor_string, std::nullopt, {});
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view constructor_string,
                                                           std::optional<std::string_view> base_url,
                                                           UrlPatternOptions options) {
  UrlPatternInit init;
  try {
    // Splitting is lenient, yet it can throw when it compiles the protocol text.
    init = parse_constructor_string(constructor_string);
  } catch (const PatternError& e) {
    return std::unexpected(e.message);
  }
  // A relative string has no scheme to match against, so it is refused before any component is
  // compiled.
  if (!base_url && !init.protocol)
    return std::unexpected("a URL pattern needs a protocol or a base URL");
  if (base_url) init.base_url = std::string(*base_url);
  auto pattern = compile(init, options);
  // Set only on success, and only for patterns that came from a string.
  if (pattern) pattern->source_ = std::string(constructor_string);
  return pattern;
}

// Fills the absent components with "*" and compiles all of them in the order of Component.
// ignore_case reaches pathname, search and hash only.
std::expected<UrlPattern, std::string> UrlPattern::compile(const UrlPatternInit& init,
                                                           UrlPatternOptions options) {
  try {
    UrlPatternInit processed = process_init(init, InitType::Pattern, {});
    for (std::size_t i = 0; i < kComponentCount; ++i) {
      auto& value = field(processed, static_cast<Component>(i));
      if (!value) value = "*";
    }
    // URLs report no port when it is the scheme's default, so the pattern "https" with "443" has
    // to look for an empty port. A protocol that is itself a pattern is left alone.
    if (processed.protocol && is_special_scheme(*processed.protocol) &&
        default_port(*processed.protocol) &&
        *processed.port == std::to_string(*default_port(*processed.protocol)))
      processed.port = "";
    UrlPattern out;
    const Options case_options{0, 0, options.ignore_case};
    out.components_.push_back(
        compile_component(*processed.protocol, canonicalize_protocol, kDefaultOptions));
    out.components_.push_back(
        compile_component(*processed.username, canonicalize_userinfo, kDefaultOptions));
    out.components_.push_back(
        compile_component(*processed.password, canonicalize_userinfo, kDefaultOptions));
    // The lambda holds processed by reference, which is enough because compile_component does not
    // keep the encoder.
    out.components_.push_back(compile_component(*processed.hostname,
                                                hostname_is_ipv6(*processed.hostname)
                                                    ? Encoder(canonicalize_ipv6_hostname)
                                                    : Encoder([&](const std::string& v) {
                                                        return canonicalize_hostname(
                                                            v, processed.protocol);
                                                      }),
                                                kHostnameOptions));
    out.components_.push_back(compile_component(
        *processed.port, [](const std::string& v) { return canonicalize_port(v, std::nullopt); },
        kDefaultOptions));
    // Needs the compiled protocol at index 0. For special schemes "/" delimits and prefixes
    // groups; otherwise the path is opaque text where ":x" may span slashes.
    if (matches_special_scheme(out.components_[0])) {
      Options path_options = kPathnameOptions;
      path_options.ignore_case = options.ignore_case;
      out.components_.push_back(
          compile_component(*processed.pathname, canonicalize_pathname, path_options));
    } else {
      out.components_.push_back(
          compile_component(*processed.pathname, canonicalize_opaque_pathname, case_options));
    }
    out.components_.push_back(
        compile_component(*processed.search, canonicalize_search, case_options));
    out.components_.push_back(compile_component(*processed.hash, canonicalize_hash, case_options));
    return out;
  } catch (const PatternError& e) {
    return std::unexpected(e.message);
  }
}

// values are indexed like components_ and must already be canonical, since matchers compare bytes.
// The first component that fails ends the work, and the partial result is dropped.
std::optional<UrlPatternResult>
UrlPattern::match(const std::array<std::string, kComponentCount>& values) const {
  UrlPatternResult result;
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    auto groups = run(components_[i], values[i]);
    if (!groups) return std::nullopt;
    result.components[i].input = values[i];
    // run() yields as many groups as names holds, for the simple shapes too: none for fixed text,
    // one for a wildcard.
    for (std::size_t g = 0; g < groups->size(); ++g)
      result.components[i].groups.emplace_back(components_[i].names[g], std::move((*groups)[g]));
  }
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  return match({url.scheme(), url.username(), url.password(), url.hostname(),
                url.port() ? std::to_string(*url.port()) : "", url.pathname(),
                url.query().value_or(""), url.fragment().value_or("")});
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
  std::optional<Url> base;
  if (base_url) {
    base = parse(*base_url);
    if (!base) return std::nullopt;
  }
  // An input or base that does not parse counts as no match, not as an error.
  auto url = parse(input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  return exec(*url);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  UrlPatternInit applied;
  try {
    UrlPatternInit empty;
    // Starts from empty strings rather than unset fields: a component missing from the input is an
    // empty value here, whereas in a pattern it means "*".
    for (std::size_t i = 0; i < kComponentCount; ++i)
      field(empty, static_cast<Component>(i)) = "";
    applied = process_init(input, InitType::Url, empty);
  } catch (const PatternError&) {
    // A value that cannot be canonicalized cannot belong to a URL, so it is simply no match.
    return std::nullopt;
  }
  std::array<std::string, kComponentCount> values;
  for (std::size_t i = 0; i < kComponentCount; ++i)
    values[i] = field(applied, static_cast<Component>(i)).value_or("");
  return match(values);
}

bool UrlPattern::test(const Url& url) const {
  // The components come straight from the record, and the port and path are
  // only written out for a component that does not match everything.
  const detail::UrlRecord& r = url.record();
  auto at = [&](Component c) -> const CompiledComponent& {
    return components_[static_cast<std::size_t>(c)];
  };
  if (!matches(at(Component::Protocol), r.scheme) ||
      !matches(at(Component::Hostname),
               r.host ? std::string_view(r.host->serialized) : std::string_view()) ||
      !matches(at(Component::Username), r.username) ||
      !matches(at(Component::Password), r.password) ||
      !matches(at(Component::Search), r.query ? std::string_view(*r.query) : std::string_view()) ||
      !matches(at(Component::Hash),
               r.fragment ? std::string_view(*r.fragment) : std::string_view()))
    return false;
  if (!at(Component::Port).matches_anything()) {
    // A port is at most 65535, five digits, so the buffer always suffices; port views into it and
    // must not outlive it.
    std::array<char, 8> digits{};
    std::string_view port;
    if (r.port) {
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *r.port).ptr;
      port = std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }
    if (!matches(at(Component::Port), port)) return false;
  }
  const CompiledComponent& path = at(Component::Pathname);
  if (path.matches_anything()) return true;
  // The opaque path is used directly; a segmented one has to be joined into a temporary string,
  // which lives until matches() returns.
  if (r.opaque_path) return matches(path, *r.opaque_path);
  return matches(path, detail::serialize_path(r));
}

bool UrlPattern::test(std::string_view href) const {
  // Parsed without a base, so a relative href gives false.
  auto url = parse(href);
  return url && test(*url);
}

const std::string& UrlPattern::source() const {
  return source_;
}

const std::string& UrlPattern::pattern(Component component) const {
  // The normalized text from generate_pattern_string, which can differ from what was passed in:
  // "{ab}c" reads "abc". The reference is valid as long as this pattern holds its components.
  return components_[static_cast<std::size_t>(component)].pattern;
}

bool UrlPattern::has_regexp_groups() const {
  // Constant because parsing refuses regexp groups other than the spelled-out wildcards, so a
  // compiled pattern has none.
  return false;
}

} // namespace talvo::url
