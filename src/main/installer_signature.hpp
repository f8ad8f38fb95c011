// Publisher signatures carried inside installer files (Ed25519).
//
// The signature travels with the file, placed so that each installer kind stays valid for its
// own tools:
// - a .deb gets one more `ar` member at the end, "_talvosig"; dpkg ignores members whose name
//   begins with an underscore;
// - every other kind gets a trailer after its own content: the 64-byte signature, then a
//   16-byte footer of the magic "TLVOSIG1" and the signed length (unsigned 64-bit, little
//   endian). An AppImage or a script still runs with bytes after its end.
//
// What is signed is a fixed domain-separation text, the layout tag, the signed length and the
// SHA-512 of the signed bytes (everything before the signature), so a file of any size is
// hashed as a stream and never held in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvo::installer_signature {

enum class Layout { Trailer, DebMember };

// DebMember for a name that ends in ".deb" (ASCII case ignored), Trailer for every other name.
Layout layout_for(const std::filesystem::path& file);

enum class VerifyError {
  NoPublisher, // no trusted publisher key is set: no installer is trusted
  Missing,     // the file carries no signature of ours
  Invalid,     // a signature is there but is not the trusted publisher's over these bytes
  Unreadable,  // the file could not be read
};

// The error text of a failed check, short and fit for a command answer.
std::string_view message(VerifyError e);

// Checks the signature that `file` carries against the publisher key (64 hex digits of the
// raw 32-byte Ed25519 public key). Outcomes: success; NoPublisher when the key is empty or not
// a key; Missing; Invalid; Unreadable.
std::expected<void, VerifyError> verify(const std::filesystem::path& file,
                                        std::string_view publisher_key_hex);

// The same check on a file open for reading (its own offset is not used), of the layout its
// name gives. What is checked is then what the descriptor holds, whatever the path names
// later. Outcomes as above.
std::expected<void, VerifyError> verify(int fd, Layout layout, std::string_view publisher_key_hex);

// True when the file already carries a signature block of ours (valid or not).
// Errors: the file cannot be read (the system's text).
std::expected<bool, std::string> is_signed(const std::filesystem::path& file);

// Signs the file in place with the Ed25519 private key in the PEM file, adding the member or
// the trailer. Refuses a file that is signed already ("already signed"), a .deb that is not an
// ar archive, and a key that is not Ed25519. Errors: a short text (with the system's text for
// file failures).
std::expected<void, std::string> sign(const std::filesystem::path& file,
                                      const std::filesystem::path& private_key_pem);

} // namespace talvo::installer_signature
