// The credential entry that holds the shared record, and its three store operations. The
// callers hold device.lock around their store work where they need it; these take no lock.
#pragma once

#include "platform/credstore/credstore.hpp"
#include "shared-signin/src/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::signin {

struct SigninCtx;

struct StoreIdent {
  std::string service; // the maker's domain reversed + ".desktop.signin"
  std::string user;    // "shared"
};

// The entry's address: service = settings::kStoreService, user "shared".
StoreIdent store_ident();

// The entry of the ident in the default store. Error: the store's display text.
std::expected<credstore::Entry, std::string> open_entry(const StoreIdent& ident);

// Value: the record, or nullopt when there is no entry or its text is unusable.
// Error: the store failed (unreachable, locked, time-out); its display text.
std::expected<std::optional<SharedRecord>, std::string> read_record(const SigninCtx& ctx);

// Replaces the entry's text. Error: the store failed, or the text is too long for it (then
// nothing is written and an earlier entry stays).
std::expected<void, std::string> store_write(const SigninCtx& ctx, std::string_view text);

// Deletes the entry; a missing entry is success. Error: the store failed.
std::expected<void, std::string> store_delete(const SigninCtx& ctx);

} // namespace talvo::signin
