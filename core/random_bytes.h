// Bytes from the kernel's random source, for values that must not be guessed (a page's nonce).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace sonvar {

// Fills `out` from getrandom, or from /dev/urandom where getrandom is refused (an old kernel's
// ENOSYS, a strict seccomp profile's EPERM). Retries only interruptions: a source that keeps
// failing is answered with the error's text, never waited on.
[[nodiscard]] std::expected<void, std::string> system_random_bytes(std::span<std::byte> out);

}  // namespace sonvar
