// The shared sign-in record: account id and refresh token, kept as one compact JSON text in
// the credential entry that all of the maker's shells on this machine share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::signin {

// A record always satisfies its rules: the only ways to get one are make() and parse_record().
class SharedRecord {
public:
  // A record stamped with now_ms(); nullopt when the user id is not 1 to 64 bytes of ASCII
  // letters, digits, "_" and "-", or the token is not 16 to 4096 bytes passing token_chars_ok.
  static std::optional<SharedRecord> make(std::string_view user_id, std::string_view refresh_token);

  // The object form, byte for byte: {"v":1,"user_id":"...","refresh_token":"...","updated_at":N}
  std::string to_json() const;

  std::uint8_t v() const { return v_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& refresh_token() const { return refresh_token_; }
  std::int64_t updated_at() const { return updated_at_; }

private:
  friend std::optional<SharedRecord> parse_record(std::string_view text);
  SharedRecord(std::string user_id, std::string refresh_token, std::int64_t updated_at)
      : user_id_(std::move(user_id)), refresh_token_(std::move(refresh_token)),
        updated_at_(updated_at) {}

  std::uint8_t v_ = 1;
  std::string user_id_;
  std::string refresh_token_;
  std::int64_t updated_at_ = 0;
};

// Reads a stored record text: the object form (keys in any order, other keys skipped, any of
// the four keys twice is unusable, "updated_at" optional) or the array form of three or four
// values; then validates. nullopt for any unusable text.
std::optional<SharedRecord> parse_record(std::string_view text);

// True iff every byte is an ASCII letter, a digit or one of "+-./=_~" (an empty text passes).
bool token_chars_ok(std::string_view text);

} // namespace talvo::signin
