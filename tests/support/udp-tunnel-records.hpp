#ifndef NERLIN_TEST_UDP_TUNNEL_RECORDS_HPP
#define NERLIN_TEST_UDP_TUNNEL_RECORDS_HPP

// The fixture of the tests of a processor of a UDP tunnel (constructed with
// a port): a ring buffer whose records' packets all start at odd addresses,
// so that every overlay is read unaligned.

#include "encap-frames.hpp"

#include <nerlin/common-buffer.hpp>

#include <boost/asio/io_service.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace NerlinTest
{
template <typename Processor>
class UDPTunnelRecords : public ::testing::Test
{
protected:
    UDPTunnelRecords() : m_Buffer(1 << 22, false) {}

    /// A record of `bytes` whose first packet byte lies at an odd address.
    Nerlin::PacketInfo* pushOdd(const FrameBytes& bytes, int linkType = 1,
                                uint32_t originalLength = 0)
    {
        // Nothing is released: the records lie one after the other from the
        // start of the storage.
        const uintptr_t next = reinterpret_cast<uintptr_t>(m_Buffer.begin()) + m_Buffer.size() +
                               sizeof(Nerlin::PacketInfo);
        if (next % 2 == 0)
            pushRecord(m_Buffer, FrameBytes(2, 0xEE)); // an odd-sized record in front
        Nerlin::PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Nerlin::GetPacket(record)) % 2, 1u);
        return record;
    }

    /// Runs a processor over a fresh record of `bytes` and returns it;
    /// `peeled`, if given, says what peel returned.
    Nerlin::PacketInfo* process(const FrameBytes& bytes,
                                unsigned long port = Processor::DEFAULT_PORT,
                                uint32_t originalLength = 0, bool* peeled = nullptr)
    {
        Nerlin::PacketInfo* record = pushOdd(bytes, 1, originalLength);
        Processor processor(m_Service, m_Buffer, port);
        const bool result = processor.peel(record);
        if (peeled)
            *peeled = result;
        return record;
    }

    /// Runs a processor over `bytes` and expects the record unchanged.
    void expectUnchanged(const FrameBytes& bytes, unsigned long port = Processor::DEFAULT_PORT,
                         int linkType = 1)
    {
        Nerlin::PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        Nerlin::PacketInfo* record = pushOdd(bytes, linkType);
        Processor processor(m_Service, m_Buffer, port);
        EXPECT_FALSE(processor.peel(record));
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    boost::asio::io_service m_Service;
    Nerlin::CommonBuffer m_Buffer;
};
} // namespace NerlinTest

#endif
