/*
 * Reads, replaces and deletes the shared sign-in text in the credential store. Each operation
 * opens the entry anew from ctx.ident, so no handle is kept between calls, and a store error is
 * passed on as its display text.
 */
#include "shared-signin/src/store.hpp"

#include "shared-signin/src/ctx.hpp"

#include <talvo/settings.hpp>

namespace talvo::signin {

StoreIdent store_ident() {
  return StoreIdent{std::string(settings::kStoreService), "shared"};
}

std::expected<credstore::Entry, std::string> open_entry(const StoreIdent& ident) {
  auto entry = credstore::open(ident.service, ident.user);
  if (!entry) return std::unexpected(entry.error().text);
  return *entry;
}

std::expected<std::optional<SharedRecord>, std::string> read_record(const SigninCtx& ctx) {
  auto entry = open_entry(ctx.ident);
  if (!entry) return std::unexpected(entry.error());
  auto text = credstore::get_password(*entry);
  if (!text) {
    // No entry is a value, not an error: the outer expected holds an empty optional, so callers
    // can tell it from a store that failed.
    if (text.error().kind == credstore::ErrorKind::NoEntry) return std::nullopt;
    return std::unexpected(text.error().text);
  }
  return parse_record(*text);
}

std::expected<void, std::string> store_write(const SigninCtx& ctx, std::string_view text) {
  auto entry = open_entry(ctx.ident);
  if (!entry) return std::unexpected(entry.error());
  auto written = credstore::set_password(*entry, text);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::expected<void, std::string> store_delete(const SigninCtx& ctx) {
  auto entry = open_entry(ctx.ident);
  if (!entry) return std::unexpected(entry.error());
  auto deleted = credstore::delete_entry(*entry);
  // Deleting twice succeeds, since NoEntry already is the wanted end state.
  if (!deleted && deleted.error().kind != credstore::ErrorKind::NoEntry) {
    return std::unexpected(deleted.error().text);
  }
  return {};
}

} // namespace talvo::signin
