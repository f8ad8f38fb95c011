/*
 * Reads, writes and deletes secrets through libsecret's blocking calls. Each operation that talks
 * to the keyring first creates a Deadline, then connects, and passes the same cancellable to every
 * D-Bus call it makes. Reading and deleting go through search, while writing goes straight to the
 * default collection. No connection or other state is kept between operations, and the GLib
 * results are held by owning wrappers, so an early return releases them.
 */
#include "platform/credstore/credstore.hpp"

#include "platform/sys/utf8.hpp"

#include <chrono>
#include <condition_variable>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace talvo::credstore {
namespace {

// One budget for a whole operation, not for each call: if connecting takes 4 s, the search that
// follows has 1 s left.
constexpr auto kCallTimeout = std::chrono::seconds(5);

// Gives back one reference, so a GPtr may only wrap a pointer whose reference the caller owns.
template <class T> struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct HashDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// Owns both the list nodes and a reference to each item. Moving empties the source, so the items
// are released once; freeing a null list does nothing.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

Error failure(std::string text) {
  return Error{ErrorKind::Failure, std::move(text)};
}

// A GCancellable that a watchdog thread cancels when the call takes too long, so that no
// D-Bus wait (an unresponsive service, a bus activation that never completes) can hang us.
class Deadline {
public:
  Deadline() : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // The predicate is tested before the first wait, so a Deadline destroyed at once is not
      // missed, and a spurious wake-up does not cancel. False means that the time ran out with
      // done_ still unset.
      if (!cv_.wait_for(lock, kCallTimeout, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Deadline() {
    {
      // The lock must be released before the join below: the watchdog needs the mutex to leave its
      // wait, so joining while holding it would deadlock.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // Joining here, before the members are destroyed, keeps the mutex, the condition variable and
    // the cancellable valid for as long as the thread uses them.
    watchdog_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_.get(); }

  // The display text of a failed call; a cancelled call says it timed out.
  std::string describe(const GError* err, const char* what) const {
    // Tested first, since the library's own message would only report a cancellation. err may be
    // null; the text is then just what.
    if (g_cancellable_is_cancelled(cancellable_.get())) {
      return std::string(what) + ": the Secret Service did not answer in time";
    }
    std::string text = what;
    if (err && err->message) text += std::string(": ") + err->message;
    return text;
  }

private:
  GPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// The table frees its keys and values with g_free, hence a g_strdup copy of every string, literals
// included. The same attributes serve for searching and for writing, so an item written here is
// found again.
std::unique_ptr<GHashTable, HashDeleter> attributes(const Entry& entry) {
  std::unique_ptr<GHashTable, HashDeleter> attrs(
      g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(attrs.get(), g_strdup("user"), g_strdup(entry.user.c_str()));
  return attrs;
}

std::expected<GPtr<SecretService>, Error> connect(const Deadline& deadline) {
  GError* raw = nullptr;
  // A service of our own rather than the process-wide shared one, so that nothing is cached
  // across calls (a bus that went away, a keyring locked meanwhile).
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
  ErrorPtr err(raw);
  if (!service)
    return std::unexpected(failure(deadline.describe(err.get(), "Secret Service unreachable")));
  return GPtr<SecretService>(service);
}

// All items of the entry, in every collection. Locked items are left locked: unlocking could
// prompt, so a locked match is reported as a failure by the callers.
std::expected<ItemList, Error> search(SecretService* service, const Entry& entry,
                                      const Deadline& deadline, bool load_secrets) {
  auto attrs = attributes(entry);
  GError* raw = nullptr;
  // Without SECRET_SEARCH_ALL the search would stop at one match, and duplicates would escape both
  // the lock test and the deletion.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  ItemList items;
  items.list = secret_service_search_sync(
      service, nullptr, attrs.get(), static_cast<SecretSearchFlags>(flags), deadline.get(), &raw);
  ErrorPtr err(raw);
  // An empty result is not an error here: the list is then null, and callers turn that into
  // NoEntry.
  if (err) return std::unexpected(failure(deadline.describe(err.get(), "keyring search failed")));
  return items;
}

bool any_locked(const ItemList& items) {
  for (GList* l = items.list; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

const Error kLocked{ErrorKind::Failure, "the keyring is locked"};

} // namespace

// Characters from U+10000 up take a surrogate pair. "a" plus U+1F600 is 5 bytes of UTF-8 but 1 + 2
// = 3 units, so the result is 6. An empty text gives 0.
std::optional<std::size_t> utf16_bytes(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = sys::utf8_decode_one(s, i);
    if (!c) return std::nullopt;
    units += c->code_point >= 0x10000 ? 2 : 1;
    i += c->length;
  }
  return units * 2;
}

std::expected<Entry, Error> open(std::string_view service, std::string_view user) {
  if (service.empty() || user.empty()) return std::unexpected(failure("empty service or user"));
  return Entry{std::string(service), std::string(user)};
}

std::expected<std::string, Error> get_password(const Entry& entry) {
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return std::unexpected(service.error());
  auto items = search(service->get(), entry, deadline, true);
  if (!items) return std::unexpected(items.error());
  if (!items->list) return std::unexpected(Error{ErrorKind::NoEntry, "no matching entry"});
  // One locked match refuses the read, even if the first item in the list is unlocked.
  if (any_locked(*items)) return std::unexpected(kLocked);
  // The secret is already in the item because the search was asked to load secrets; this makes no
  // further D-Bus call.
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_item_get_secret(SECRET_ITEM(items->list->data)));
  if (!value) return std::unexpected(failure("the entry's secret could not be read"));
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  // Built with the explicit length, so a NUL byte inside the secret does not cut it short.
  std::string text(bytes ? bytes : "", bytes ? len : 0);
  if (!utf16_bytes(text)) return std::unexpected(failure("the entry's secret is not text"));
  return text;
}

std::expected<void, Error> set_password(const Entry& entry, std::string_view secret) {
  // Both checks come before the Deadline, so a refused secret starts no thread and opens no
  // connection. The limit of 2560 bytes allows 1280 UTF-16 units.
  auto bytes = utf16_bytes(secret);
  if (!bytes) return std::unexpected(failure("the secret is not valid UTF-8"));
  if (*bytes > kMaxSecretUtf16Bytes) {
    return std::unexpected(Error{ErrorKind::TooLong, "the secret is longer than the store allows"});
  }
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return std::unexpected(service.error());

  GError* raw = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &raw));
  ErrorPtr err(raw);
  if (err) return std::unexpected(failure(deadline.describe(err.get(), "no default keyring")));
  // A null collection without an error means that no collection carries the default alias.
  if (!collection) return std::unexpected(failure("no default keyring"));
  if (secret_collection_get_locked(collection.get())) return std::unexpected(kLocked);

  auto attrs = attributes(entry);
  std::string label = entry.user + "." + entry.service;
  // The length is passed explicitly because a string_view need not end in a NUL.
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // GLib expects the error pointer to be null on entry to each call.
  raw = nullptr;
  // SECRET_ITEM_CREATE_REPLACE overwrites an item with the same attributes in this collection
  // instead of adding a second one.
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), nullptr, attrs.get(),
                                                label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw));
  err.reset(raw);
  if (!item)
    return std::unexpected(failure(deadline.describe(err.get(), "the entry could not be written")));
  return {};
}

std::expected<void, Error> delete_entry(const Entry& entry) {
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return std::unexpected(service.error());
  // The secrets are not loaded, since deletion needs only the items.
  auto items = search(service->get(), entry, deadline, false);
  if (!items) return std::unexpected(items.error());
  if (!items->list) return std::unexpected(Error{ErrorKind::NoEntry, "no matching entry"});
  // Tested before the loop, so that a locked match is reported before anything has been deleted.
  if (any_locked(*items)) return std::unexpected(kLocked);
  // Stops at the first failure; items deleted before it stay deleted. All deletions share the one
  // deadline.
  for (GList* l = items->list; l; l = l->next) {
    GError* raw = nullptr;
    gboolean ok = secret_item_delete_sync(SECRET_ITEM(l->data), deadline.get(), &raw);
    ErrorPtr err(raw);
    if (!ok)
      return std::unexpected(
          failure(deadline.describe(err.get(), "the entry could not be deleted")));
  }
  return {};
}

} // namespace talvo::credstore
