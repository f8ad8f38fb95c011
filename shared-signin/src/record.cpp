#include "shared-signin/src/record.hpp"

#include "shared-signin/src/lock.hpp"
#include "shared-signin/src/text.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace talvo::signin {
namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool user_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool token_ok(std::string_view token) {
  return token.size() >= 16 && token.size() <= 4096 && token_chars_ok(token);
}

enum class Field { V, UserId, RefreshToken, UpdatedAt, None };

Field field_named(std::string_view key) {
  if (key == "v") return Field::V;
  if (key == "user_id") return Field::UserId;
  if (key == "refresh_token") return Field::RefreshToken;
  if (key == "updated_at") return Field::UpdatedAt;
  return Field::None;
}

// Reads the record's fields as the parser streams the text, so that a repeated key, which a
// document parse would silently merge, is seen. Returning false stops the parse.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
  std::optional<std::uint64_t> v;
  std::optional<std::string> user_id;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> updated_at;
  bool array_form = false;
  std::size_t elements = 0;

  bool null() override { return scalar_rejected(); }
  bool boolean(bool) override { return scalar_rejected(); }
  bool number_float(number_float_t, const string_t&) override { return scalar_rejected(); }

  bool number_integer(number_integer_t n) override {
    if (depth_ != 1) return depth_ > 1;
    switch (next_field()) {
    case Field::V:
      if (n < 0 || n > 255) return false;
      v = static_cast<std::uint64_t>(n);
      return true;
    case Field::UpdatedAt:
      updated_at = n;
      return true;
    case Field::None:
      return skipping_member_;
    default:
      return false;
    }
  }

  bool number_unsigned(number_unsigned_t n) override {
    if (depth_ != 1) return depth_ > 1;
    switch (next_field()) {
    case Field::V:
      if (n > 255) return false;
      v = n;
      return true;
    case Field::UpdatedAt:
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      updated_at = static_cast<std::int64_t>(n);
      return true;
    case Field::None:
      return skipping_member_;
    default:
      return false;
    }
  }

  bool string(string_t& s) override {
    if (depth_ != 1) return depth_ > 1;
    switch (next_field()) {
    case Field::UserId:
      user_id = std::move(s);
      return true;
    case Field::RefreshToken:
      refresh_token = std::move(s);
      return true;
    case Field::None:
      return skipping_member_;
    default:
      return false;
    }
  }

  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && !nested_value_ok()) return false;
    ++depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    Field f = field_named(k);
    pending_ = f;
    skipping_member_ = f == Field::None;
    if (f != Field::None) {
      auto bit = 1u << static_cast<unsigned>(f);
      if (seen_ & bit) return false;
      seen_ |= bit;
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      array_form = true;
      return true;
    }
    if (depth_ == 1 && !nested_value_ok()) return false;
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  // A scalar of a type that no field takes: fine only inside a skipped member.
  bool scalar_rejected() {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    return next_field() == Field::None && skipping_member_;
  }

  // An object or array directly in the record: fine only as the value of a skipped member.
  bool nested_value_ok() { return next_field() == Field::None && skipping_member_; }

  // The field that the value at depth 1 fills.
  Field next_field() {
    if (!array_form) return pending_;
    std::size_t i = elements++;
    skipping_member_ = false;
    return i < 4 ? static_cast<Field>(i) : Field::None;
  }

  int depth_ = 0;
  Field pending_ = Field::None;
  bool skipping_member_ = false;
  unsigned seen_ = 0;
};

} // namespace

bool token_chars_ok(std::string_view text) {
  for (char c : text) {
    if (!(alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' ||
          c == '~')) {
      return false;
    }
  }
  return true;
}

std::optional<SharedRecord> SharedRecord::make(std::string_view user_id,
                                               std::string_view refresh_token) {
  if (!user_id_ok(user_id) || !token_ok(refresh_token)) return std::nullopt;
  return SharedRecord(std::string(user_id), std::string(refresh_token), now_ms());
}

std::string SharedRecord::to_json() const {
  // Neither alphabet holds a character that JSON escapes, so the fields go in as they are.
  std::string out;
  out.reserve(128);
  out += "{\"v\":";
  out += std::to_string(v_);
  out += ",\"user_id\":\"";
  out += user_id_;
  out += "\",\"refresh_token\":\"";
  out += refresh_token_;
  out += "\",\"updated_at\":";
  out += std::to_string(updated_at_);
  out += '}';
  return out;
}

std::optional<SharedRecord> parse_record(std::string_view text) {
  if (!json_framing_ok(text)) return std::nullopt;
  RecordReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false; // the reader reports errors by value; this only guards the parser's own throws
  }
  if (!ok) return std::nullopt;
  if (reader.array_form && (reader.elements < 3 || reader.elements > 4)) return std::nullopt;
  if (!reader.v || !reader.user_id || !reader.refresh_token) return std::nullopt;
  if (*reader.v != 1 || !user_id_ok(*reader.user_id) || !token_ok(*reader.refresh_token)) {
    return std::nullopt;
  }
  return SharedRecord(std::move(*reader.user_id), std::move(*reader.refresh_token),
                      reader.updated_at.value_or(0));
}

} // namespace talvo::signin
