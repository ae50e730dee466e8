#include "core/random_bytes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sonvar {

namespace {

// Fills `out` whole with `read_some`, which answers like read(2).
template <typename ReadSome>
std::expected<void, int> fill(std::span<std::byte> out, ReadSome read_some) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read_some(out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return std::unexpected(EIO);  // the source ended
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> system_random_bytes(std::span<std::byte> out) {
    const auto direct = fill(out, [](std::byte* at, std::size_t size) { return ::getrandom(at, size, 0); });
    if (direct) return {};

    int device_error = 0;
    if (const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd < 0) {
        device_error = errno;
    } else {
        const auto device = fill(out, [fd](std::byte* at, std::size_t size) { return ::read(fd, at, size); });
        ::close(fd);
        if (device) return {};
        device_error = device.error();
    }
    return std::unexpected(
        fmt::format("getrandom: {}; /dev/urandom: {}", std::strerror(direct.error()), std::strerror(device_error)));
}

}  // namespace sonvar
