// The shared sign-in record's entry in the session's Secret Service, the one the shell and its
// siblings use, for tests that put a record there or read what the shell left. Users link
// talvo_shared_signin.
#pragma once

#include "platform/credstore/credstore.hpp"
#include "shared-signin/src/store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::test {

// The entry, or nullopt when the store cannot name it.
inline std::optional<credstore::Entry> shared_entry() {
  const auto ident = signin::store_ident();
  auto entry = credstore::open(ident.service, ident.user);
  if (!entry) return std::nullopt;
  return *entry;
}

// The record text as stored, or nullopt when there is none (or the store fails).
inline std::optional<std::string> shared_record_text() {
  auto entry = shared_entry();
  if (!entry) return std::nullopt;
  auto got = credstore::get_password(*entry);
  if (!got) return std::nullopt;
  return *got;
}

// Stores the record {v:1, user_id, refresh_token, updated_at}, written as the shell writes it;
// false when the store fails.
[[nodiscard]] inline bool store_shared_record(const std::string& user_id,
                                              const std::string& refresh_token,
                                              std::int64_t updated_at = 1700000000000) {
  auto entry = shared_entry();
  return entry &&
         credstore::set_password(
             *entry, "{\"v\":1,\"user_id\":\"" + user_id + "\",\"refresh_token\":\"" +
                         refresh_token + "\",\"updated_at\":" + std::to_string(updated_at) + "}");
}

inline void clear_shared_record() {
  if (auto entry = shared_entry()) (void)credstore::delete_entry(*entry);
}

} // namespace talvo::test
