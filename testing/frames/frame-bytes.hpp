#ifndef NERLIN_FRAMES_FRAME_BYTES_HPP
#define NERLIN_FRAMES_FRAME_BYTES_HPP

// The bytes of a built frame and the writer every builder appends with.
// Multi-byte fields are written big-endian, as on the wire, whatever the
// host's byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NerlinFrames
{
/// The wire bytes of a frame, of a header or of a payload.
using FrameBytes = std::vector<unsigned char>;

using MACAddress = std::array<unsigned char, 6>;
using IPv4Address = std::array<unsigned char, 4>;
using IPv6Address = std::array<unsigned char, 16>;

/// Appends wire fields to a FrameBytes it does not own.
class FrameWriter
{
public:
    explicit FrameWriter(FrameBytes& out) : m_Out(out) {}

    /// Where the next byte goes: the offset of a field to patch later.
    size_t position() const { return m_Out.size(); }
    void put8(unsigned value) { m_Out.push_back(static_cast<unsigned char>(value)); }
    void put16(unsigned value)
    {
        put8((value >> 8) & 0xFF);
        put8(value & 0xFF);
    }
    void put32(uint32_t value)
    {
        put16(value >> 16);
        put16(value & 0xFFFF);
    }
    template <size_t N>
    void put(const std::array<unsigned char, N>& bytes)
    {
        m_Out.insert(m_Out.end(), bytes.begin(), bytes.end());
    }
    void put(const FrameBytes& bytes) { m_Out.insert(m_Out.end(), bytes.begin(), bytes.end()); }
    void fill(size_t count, unsigned char value) { m_Out.insert(m_Out.end(), count, value); }
    /// Overwrites the 16-bit field at `at`, written earlier.
    void patch16(size_t at, unsigned value)
    {
        m_Out.at(at) = static_cast<unsigned char>((value >> 8) & 0xFF);
        m_Out.at(at + 1) = static_cast<unsigned char>(value & 0xFF);
    }

private:
    FrameBytes& m_Out;
};
} // namespace NerlinFrames

#endif
