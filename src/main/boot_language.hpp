// The language the user chose in the installer, read from the registry through `reg`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// "fa", "en", "ar", or "" when no language was found. Runs `reg query` once per key candidate.
std::string boot_language(std::optional<std::string_view> publisher, std::string_view identifier,
                          std::string_view product_name);

// The language word for `reg`'s captured output, or nullopt to try the next candidate;
// the inner optional is empty when the value names another language (the search ends there).
std::optional<std::optional<std::string>> language_from_reg_output(std::string_view output);

} // namespace talvo
