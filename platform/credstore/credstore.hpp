// The credential store: one secret per (service, user) in the Secret Service (the desktop
// keyring). The item carries the attributes `service` and `user`, the label user + "." +
// service, and the secret text itself. Every call is bounded in time and never prompts: a
// locked keyring or an absent Secret Service is a failure, not a dialog or a hang: all D-Bus
// waits of one call together end after 5 seconds.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::credstore {

// Secrets are held as UTF-16 by the Windows store the siblings share; keep within its limit.
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

enum class ErrorKind {
  NoEntry, // no item for this service and user
  TooLong, // the secret exceeds kMaxSecretUtf16Bytes as UTF-16; nothing was written
  Failure, // anything else: no Secret Service, locked keyring, time-out, D-Bus error
};

struct Error {
  ErrorKind kind;
  std::string text; // display text; never holds the secret
};

struct Entry {
  std::string service;
  std::string user;
};

// An entry address; Failure when service or user is empty. Touches nothing.
std::expected<Entry, Error> open(std::string_view service, std::string_view user);

// The stored secret. Errors: NoEntry; Failure (also a secret that is not valid UTF-8).
std::expected<std::string, Error> get_password(const Entry& entry);

// Stores the secret, replacing an earlier one. Errors: TooLong (checked before anything is
// sent), Failure (also text that is not valid UTF-8).
std::expected<void, Error> set_password(const Entry& entry, std::string_view secret);

// Removes every item of the entry. Errors: NoEntry when there was none; Failure.
std::expected<void, Error> delete_entry(const Entry& entry);

// UTF-16 code units of a UTF-8 text times two; nullopt when the text is not valid UTF-8.
std::optional<std::size_t> utf16_bytes(std::string_view utf8);

} // namespace talvo::credstore
