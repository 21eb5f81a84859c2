// A growing buffer of machine-code bytes, the one output type of every
// target's encoder. Values are stored little-endian, which every supported
// target (x86-64, AArch64 Linux) uses for instructions and data. Positions
// are byte offsets from the start, so a target can patch a field it emitted
// earlier (a branch displacement) without knowing how the bytes are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantu {

class CodeBuffer {
public:
    void put8(std::uint8_t v) { bytes_.push_back(v); }
    void put16(std::uint16_t v) { put_le(v, 2); }
    void put32(std::uint32_t v) { put_le(v, 4); }
    void put64(std::uint64_t v) { put_le(v, 8); }

    // The 32-bit value at byte offset `at` (at + 4 <= size()).
    std::uint32_t read32(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[at + i]} << (8 * i);
        return v;
    }
    // Overwrites the 32-bit value at byte offset `at` (at + 4 <= size()).
    void patch32(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }
    void reserve(std::size_t n) { bytes_.reserve(n); }

private:
    void put_le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace vantu
