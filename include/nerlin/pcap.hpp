#ifndef NERLIN_PCAP_HPP
#define NERLIN_PCAP_HPP

#include <nerlin/link-types.hpp>

#include <cstdint>
#include <sys/time.h>

namespace Nerlin
{
/// The unit of the fraction of a second in the timestamps of a capture. It
/// belongs to the capture, not to a record: a source gives every record the
/// same (DataSource::getTimestampPrecision), and a capture file says it by
/// its magic number.
enum class TimestampPrecision : uint8_t
{
    Microseconds,
    Nanoseconds,
};

/// Fractions of `precision` in one second: 1000000 or 1000000000.
constexpr uint32_t FractionsPerSecond(TimestampPrecision precision)
{
    return precision == TimestampPrecision::Nanoseconds ? 1000000000u : 1000000u;
}

/// Timestamp of a capture record: seconds and the fraction of the second,
/// host order. The fraction is in the precision of the capture: microseconds
/// (the accessors' names say so) or, in a nanosecond capture, nanoseconds.
/// The arithmetic below takes microseconds.
class __attribute__((packed)) Time
{
public:
    Time() = default;
    explicit Time(const timeval& tv)
        : m_Seconds(static_cast<uint32_t>(tv.tv_sec)),
          m_Microseconds(static_cast<uint32_t>(tv.tv_usec))
    {
    }
    Time(uint32_t seconds, uint32_t microseconds) : m_Seconds(seconds), m_Microseconds(microseconds)
    {
    }

    uint32_t getSeconds() const { return m_Seconds; }
    uint32_t getMicroseconds() const { return m_Microseconds; }
    /// The fraction of the second in the capture's precision (the same
    /// field as getMicroseconds).
    uint32_t getFraction() const { return m_Microseconds; }
    void setSeconds(unsigned int seconds) { m_Seconds = seconds; }
    /// Sets the whole time from a count of microseconds.
    void setMicroseconds(unsigned int microseconds);
    void swapBytes();

    bool operator==(const Time& other) const;
    bool operator!=(const Time& other) const { return !(*this == other); }
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    /// Difference that never goes below zero.
    Time operator-(const Time& other) const;

private:
    uint32_t m_Seconds;
    uint32_t m_Microseconds;
};

/// The 16-byte record header of the classic capture-file format.
class __attribute__((packed)) PCAPPacketHeader
{
public:
    Time getTimestamp() const { return m_Timestamp; }
    void setTimestamp(const Time& timestamp) { m_Timestamp = timestamp; }
    uint32_t getCapturedLength() const { return m_CapturedLength; }
    uint32_t getOriginalLength() const { return m_OriginalLength; }
    void setCapturedLength(unsigned int length) { m_CapturedLength = length; }
    void setOriginalLength(unsigned int length) { m_OriginalLength = length; }

private:
    Time m_Timestamp;
    uint32_t m_CapturedLength;
    uint32_t m_OriginalLength;
};

/// The 24-byte header of a classic capture file, host byte order.
class __attribute__((packed)) PCAPFileHeader
{
public:
    /// Microsecond timestamps, as this system writes them; and the same
    /// written on a host of the other byte order.
    static constexpr uint32_t MAGIC = 0xa1b2c3d4;
    static constexpr uint32_t MAGIC_SWAPPED = 0xd4c3b2a1;
    /// Nanosecond timestamps: the second field of each record's time holds
    /// nanoseconds.
    static constexpr uint32_t MAGIC_NANOSECONDS = 0xa1b23c4d;
    static constexpr uint32_t MAGIC_NANOSECONDS_SWAPPED = 0x4d3cb2a1;
    /// The format version written, 2.4.
    static constexpr uint16_t VERSION_MAJOR = 2;
    static constexpr uint16_t VERSION_MINOR = 4;

    /// The magic number of a file of `precision` in this host's order.
    static constexpr uint32_t magicOf(TimestampPrecision precision)
    {
        return precision == TimestampPrecision::Nanoseconds ? MAGIC_NANOSECONDS : MAGIC;
    }

    PCAPFileHeader() = default;
    PCAPFileHeader(uint32_t snapLength, uint32_t network,
                   TimestampPrecision precision = TimestampPrecision::Microseconds);

    /// Either precision, either byte order.
    bool isValid() const
    {
        return m_Magic == MAGIC || m_Magic == MAGIC_SWAPPED || m_Magic == MAGIC_NANOSECONDS ||
               m_Magic == MAGIC_NANOSECONDS_SWAPPED;
    }
    bool isSwappingEnabled() const
    {
        return m_Magic == MAGIC_SWAPPED || m_Magic == MAGIC_NANOSECONDS_SWAPPED;
    }
    /// Of a valid header.
    TimestampPrecision getTimestampPrecision() const
    {
        return m_Magic == MAGIC_NANOSECONDS || m_Magic == MAGIC_NANOSECONDS_SWAPPED
                   ? TimestampPrecision::Nanoseconds
                   : TimestampPrecision::Microseconds;
    }
    uint16_t getVersionMajor() const { return m_VersionMajor; }
    uint16_t getVersionMinor() const { return m_VersionMinor; }
    int32_t getTimezone() const { return m_Timezone; }
    uint32_t getSnapLength() const { return m_SnapLength; }
    uint32_t getNetwork() const { return m_Network; }
    /// The accuracy of the time stamps (sigfigs): 0 in every file written today.
    uint32_t getAccuracy() const { return m_Accuracy; }

private:
    uint32_t m_Magic;
    uint16_t m_VersionMajor;
    uint16_t m_VersionMinor;
    int32_t m_Timezone;
    uint32_t m_Accuracy;
    uint32_t m_SnapLength;
    uint32_t m_Network;
};

static_assert(sizeof(Time) == 8, "Time layout");
static_assert(sizeof(PCAPPacketHeader) == 16, "PCAPPacketHeader layout");
static_assert(sizeof(PCAPFileHeader) == 24, "PCAPFileHeader layout");
} // namespace Nerlin

#endif
