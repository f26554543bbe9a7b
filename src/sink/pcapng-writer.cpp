#include "pcapng-writer.hpp"

#include <nerlin/exception.hpp>

#include <cstring>
#include <limits>
#include <utility>

namespace Nerlin
{
namespace
{
/// Bytes of padding that bring `size` to a multiple of 32 bits.
constexpr size_t padding(size_t size) { return (4 - size % 4) % 4; }

template <typename T> void put(unsigned char*& at, T value)
{
    std::memcpy(at, &value, sizeof value);
    at += sizeof value;
}

/// One block built in a buffer of its own, so that the caller's buffer only
/// ever receives it whole.
class Block
{
public:
    explicit Block(uint32_t type)
    {
        add(type);
        add(uint32_t{0}); // the total length, set by close()
    }

    template <typename T> void add(T value)
    {
        const size_t at = m_Bytes.size();
        m_Bytes.resize(at + sizeof value);
        std::memcpy(m_Bytes.data() + at, &value, sizeof value);
    }

    /// An option: code, length, the value padded to 32 bits.
    void option(uint16_t code, const void* value, size_t size)
    {
        add(code);
        add(static_cast<uint16_t>(size));
        const unsigned char* bytes = static_cast<const unsigned char*>(value);
        m_Bytes.insert(m_Bytes.end(), bytes, bytes + size);
        m_Bytes.resize(m_Bytes.size() + padding(size));
        m_Options = true;
    }
    void option(uint16_t code, uint64_t value) { option(code, &value, sizeof value); }

    /// Ends the options (when there are any) and the block, and appends it.
    void close(std::vector<unsigned char>& out)
    {
        if (m_Options) {
            add(Pcapng::OPT_END_OF_OPTIONS);
            add(uint16_t{0});
        }
        const uint32_t total = static_cast<uint32_t>(m_Bytes.size() + Pcapng::BLOCK_TAIL);
        add(total);
        std::memcpy(m_Bytes.data() + 4, &total, sizeof total);
        out.reserve(out.size() + m_Bytes.size());
        out.insert(out.end(), m_Bytes.begin(), m_Bytes.end());
    }

private:
    std::vector<unsigned char> m_Bytes;
    bool m_Options = false;
};

/// The largest value of an option.
constexpr size_t MAX_OPTION = std::numeric_limits<uint16_t>::max();
/// The largest packet whose block length fits in 32 bits.
constexpr uint64_t MAX_CAPTURED = std::numeric_limits<uint32_t>::max() - Pcapng::PACKET_HEAD -
                                  Pcapng::MAX_PACKET_TAIL;
} // namespace

PcapngWriter::PcapngWriter(std::string application) : m_Application(std::move(application))
{
    if (m_Application.size() > MAX_OPTION)
        NERLIN_THROW("application name of " << m_Application.size()
                                            << " bytes is too long for a pcapng option");
}

void PcapngWriter::startSection(std::vector<unsigned char>& out) const
{
    const size_t start = out.size();
    try {
        Block header(Pcapng::SECTION_HEADER);
        header.add(Pcapng::BYTE_ORDER_MAGIC);
        header.add(Pcapng::VERSION_MAJOR);
        header.add(Pcapng::VERSION_MINOR);
        header.add(std::numeric_limits<uint64_t>::max()); // section length not given
        if (!m_Application.empty())
            header.option(Pcapng::SHB_USER_APPLICATION, m_Application.data(),
                          m_Application.size());
        header.close(out);
        for (const PcapngInterface& interface : m_Interfaces)
            describe(out, interface);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

uint32_t PcapngWriter::addInterface(std::vector<unsigned char>& out,
                                    const PcapngInterface& interface)
{
    if (interface.name.size() > MAX_OPTION)
        NERLIN_THROW("interface name of " << interface.name.size()
                                          << " bytes is too long for a pcapng option");
    if (m_Interfaces.size() == std::numeric_limits<uint32_t>::max())
        NERLIN_THROW("too many interfaces for a pcapng section");
    m_Interfaces.push_back(interface);
    try {
        describe(out, interface);
    } catch (...) {
        m_Interfaces.pop_back();
        throw;
    }
    return static_cast<uint32_t>(m_Interfaces.size() - 1);
}

void PcapngWriter::describe(std::vector<unsigned char>& out, const PcapngInterface& interface)
{
    Block block(Pcapng::INTERFACE_DESCRIPTION);
    block.add(interface.linkType);
    block.add(uint16_t{0}); // reserved
    block.add(interface.snapLength);
    if (!interface.name.empty())
        block.option(Pcapng::IF_NAME, interface.name.data(), interface.name.size());
    if (interface.precision == TimestampPrecision::Nanoseconds) {
        const unsigned char decimalExponent = 9;
        block.option(Pcapng::IF_TSRESOL, &decimalExponent, 1);
    }
    block.close(out);
}

const PcapngInterface& PcapngWriter::known(uint32_t id) const
{
    if (id >= m_Interfaces.size())
        NERLIN_THROW("pcapng interface " << id << " has not been described");
    return m_Interfaces[id];
}

uint64_t PcapngWriter::timestamp(const Time& time, TimestampPrecision precision,
                                 TimestampPrecision unit)
{
    uint64_t fraction = time.getFraction();
    if (precision == TimestampPrecision::Nanoseconds && unit == TimestampPrecision::Microseconds)
        fraction /= 1000;
    else if (precision == TimestampPrecision::Microseconds &&
             unit == TimestampPrecision::Nanoseconds)
        fraction *= 1000;
    return uint64_t{time.getSeconds()} * FractionsPerSecond(unit) + fraction;
}

void PcapngWriter::packetFraming(PcapngPacketFraming& framing, uint32_t id, const Time& time,
                                 TimestampPrecision precision, uint32_t capturedLength,
                                 uint32_t originalLength) const
{
    const PcapngInterface& interface = known(id);
    if (capturedLength > MAX_CAPTURED)
        NERLIN_THROW("packet of " << capturedLength << " bytes is too long for a pcapng block");
    const size_t pad = padding(capturedLength);
    const uint32_t total =
        static_cast<uint32_t>(Pcapng::PACKET_HEAD + capturedLength + pad + Pcapng::BLOCK_TAIL);
    const uint64_t units = timestamp(time, precision, interface.precision);
    unsigned char* at = framing.head;
    put(at, Pcapng::ENHANCED_PACKET);
    put(at, total);
    put(at, id);
    put(at, static_cast<uint32_t>(units >> 32));
    put(at, static_cast<uint32_t>(units));
    put(at, capturedLength);
    put(at, originalLength);
    std::memset(framing.tail, 0, pad);
    at = framing.tail + pad;
    put(at, total);
    framing.tailSize = pad + Pcapng::BLOCK_TAIL;
}

void PcapngWriter::addPacket(std::vector<unsigned char>& out, uint32_t id, const Time& time,
                             TimestampPrecision precision, const void* data,
                             uint32_t capturedLength, uint32_t originalLength) const
{
    PcapngPacketFraming framing;
    packetFraming(framing, id, time, precision, capturedLength, originalLength);
    // Room for the whole block first: the inserts below cannot fail half way.
    out.reserve(out.size() + sizeof framing.head + capturedLength + framing.tailSize);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), framing.head, framing.head + sizeof framing.head);
    out.insert(out.end(), bytes, bytes + capturedLength);
    out.insert(out.end(), framing.tail, framing.tail + framing.tailSize);
}

void PcapngWriter::addStatistics(std::vector<unsigned char>& out, uint32_t id, const Time& time,
                                 TimestampPrecision precision,
                                 const PcapngStatistics& statistics) const
{
    const PcapngInterface& interface = known(id);
    const uint64_t units = timestamp(time, precision, interface.precision);
    Block block(Pcapng::INTERFACE_STATISTICS);
    block.add(id);
    block.add(static_cast<uint32_t>(units >> 32));
    block.add(static_cast<uint32_t>(units));
    if (statistics.hasReceived)
        block.option(Pcapng::ISB_IFRECV, statistics.received);
    if (statistics.hasInterfaceDropped)
        block.option(Pcapng::ISB_IFDROP, statistics.interfaceDropped);
    if (statistics.hasSystemDropped)
        block.option(Pcapng::ISB_OSDROP, statistics.systemDropped);
    block.close(out);
}
} // namespace Nerlin
