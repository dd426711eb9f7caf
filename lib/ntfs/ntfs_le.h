// Little-endian fields of on-disk structures, read a byte at a time so that
// the same code reads them on any host. The caller has checked the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ntfs {

inline std::uint64_t le(std::span<const std::byte> b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(std::to_integer<std::uint8_t>(b[at + i])) << (8 * i);
    return v;
}
inline std::uint8_t u8(std::span<const std::byte> b, std::size_t at) {
    return std::to_integer<std::uint8_t>(b[at]);
}
inline std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(le(b, at, 2));
}
inline std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint32_t>(le(b, at, 4));
}
inline std::uint64_t le64(std::span<const std::byte> b, std::size_t at) {
    return le(b, at, 8);
}

} // namespace ntfs
