// Small operating-system services: environment, user interface language, temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace talvo::sys {

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> env(const char* name);
// Sets an environment variable for this process and the processes it starts.
void set_env(const char* name, const char* value);

// The user's interface language as a Windows language identifier (LANGID), derived from the
// locale variables LC_ALL, LC_MESSAGES and LANG (the first one set and not empty): "fa" gives
// 0x0429, "ar" 0x0401, "en" 0x0409; another known language its primary id with sublanguage 1;
// an unknown language, "C" or "POSIX" gives 0.
std::uint16_t user_default_ui_language();
// The LANGID for one locale text such as "fa_IR.UTF-8"; used by the function above.
std::uint16_t langid_for_locale(const std::string& locale);

// The platform's temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

} // namespace talvo::sys
