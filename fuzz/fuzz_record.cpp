// Parses raw bytes as a stored record text; a record that parses must write out as text that
// parses back to the same record, and writing that again must give the same bytes. The bytes
// split at the first newline also go to make(), whose record must read back the same way.
#include "shared-signin/src/record.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool same(const talvo::signin::SharedRecord& a, const talvo::signin::SharedRecord& b) {
  return a.v() == b.v() && a.user_id() == b.user_id() && a.refresh_token() == b.refresh_token() &&
         a.updated_at() == b.updated_at();
}

void round_trip(const talvo::signin::SharedRecord& record) {
  const std::string text = record.to_json();
  auto again = talvo::signin::parse_record(text);
  if (!again || !same(record, *again) || again->to_json() != text) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto record = talvo::signin::parse_record(input)) round_trip(*record);

  const auto newline = input.find('\n');
  if (newline != std::string_view::npos) {
    if (auto made =
            talvo::signin::SharedRecord::make(input.substr(0, newline), input.substr(newline + 1)))
      round_trip(*made);
  }
  return 0;
}
