#include <nerlin/pcap.hpp>

#include <nerlin/byte-order.hpp>

namespace Nerlin
{
void Time::setMicroseconds(unsigned int microseconds)
{
    m_Seconds = microseconds / 1000000u;
    m_Microseconds = microseconds % 1000000u;
}

void Time::swapBytes()
{
    m_Seconds = ByteSwap(m_Seconds);
    m_Microseconds = ByteSwap(m_Microseconds);
}

bool Time::operator==(const Time& other) const
{
    return m_Seconds == other.m_Seconds && m_Microseconds == other.m_Microseconds;
}

bool Time::operator<(const Time& other) const
{
    return m_Seconds < other.m_Seconds ||
           (m_Seconds == other.m_Seconds && m_Microseconds < other.m_Microseconds);
}

bool Time::operator>(const Time& other) const
{
    return other < *this;
}

Time Time::operator-(const Time& other) const
{
    // A later other gives zero rather than a wrapped unsigned difference.
    if (other.m_Seconds > m_Seconds)
        return Time(0, 0);
    if (other.m_Seconds == m_Seconds) {
        if (other.m_Microseconds > m_Microseconds)
            return Time(0, 0);
        return Time(0, m_Microseconds - other.m_Microseconds);
    }
    // Borrows a second: 5.2 s minus 3.7 s gives 5 - 3 - 1 = 1 and 200000 + 1000000 - 700000 =
    // 500000.
    if (other.m_Microseconds > m_Microseconds)
        return Time(m_Seconds - other.m_Seconds - 1,
                    m_Microseconds + 1000000u - other.m_Microseconds);
    return Time(m_Seconds - other.m_Seconds, m_Microseconds - other.m_Microseconds);
}

PCAPFileHeader::PCAPFileHeader(uint32_t snapLength, uint32_t network,
                               TimestampPrecision precision)
    : m_Magic(magicOf(precision)), m_VersionMajor(VERSION_MAJOR), m_VersionMinor(VERSION_MINOR), m_Timezone(0),
      m_Accuracy(0),
      m_SnapLength(snapLength), m_Network(network)
{
}
} // namespace Nerlin
