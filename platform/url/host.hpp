#pragma once
// The host parser and serializer: domains (through IDNA), IPv4, IPv6 and
// opaque hosts.

#include <optional>
#include <string>
#include <string_view>

namespace talvo::url::detail {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Host {
  HostKind kind = HostKind::Empty;
  std::string serialized; // what the URL serializer writes
};

enum class HostFlavour { Special, NotSpecial };

// Parses a host given as valid UTF-8; nullopt on failure (forbidden code
// points, bad IPv4/IPv6, IDNA errors).
std::optional<Host> parse_host(std::string_view input, HostFlavour flavour);

// Domain to ASCII with beStrict false; nullopt on failure.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);
// The same for UTF-8 input (malformed sequences count as U+FFFD).
std::optional<std::string> domain_to_ascii(std::string_view domain);

} // namespace talvo::url::detail
