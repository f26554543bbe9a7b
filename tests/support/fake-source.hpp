#ifndef NERLIN_TEST_FAKE_SOURCE_HPP
#define NERLIN_TEST_FAKE_SOURCE_HPP

// A minimal concrete DataSource for tests: owns a real ring buffer and lets
// the test push records into it by hand and hand them on as bursts.

#include <nerlin/source.hpp>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace NerlinTest
{
class FakeSource : public Nerlin::DataSource
{
public:
    FakeSource(boost::asio::io_service& service, size_t bufferSize, int linkType = 1,
               int snapshot = 65535)
        : DataSource(service, [] {}, bufferSize, false, 10, 1), m_LinkType(linkType),
          m_Snapshot(snapshot)
    {
    }

    /// pushPacket's link type when the record takes the source's.
    static constexpr int SourceLinkType = std::numeric_limits<int>::min();

    /// Stores one packet as a record; null when the ring has no room.
    Nerlin::PacketInfo* pushPacket(const std::vector<unsigned char>& bytes,
                                   uint32_t originalLength = 0, Nerlin::Time time = {1, 2},
                                   int linkType = SourceLinkType)
    {
        const size_t size = sizeof(Nerlin::PacketInfo) + bytes.size();
        Nerlin::PacketInfo* record = m_Buffer.push(size);
        if (!record)
            return nullptr;
        if (!bytes.empty())
            std::memcpy(Nerlin::GetPacket(record), bytes.data(), bytes.size());
        record->init(linkType == SourceLinkType ? m_LinkType : linkType, time, bytes.size(),
                     originalLength ? originalLength : bytes.size(), size);
        return record;
    }

    /// Hands a burst to the attached sink.
    void deliver(Nerlin::PacketInfo* first, size_t count)
    {
        if (m_Sink)
            m_Sink->notify(first, count);
    }

    void startAsync() override {}
    void start() override {}
    void stop() override { ++m_StopCalls; }
    void setFilterExpression(const std::string&) override {}
    std::string getName() const override { return "fake"; }
    bool isFile() const override { return true; }
    int getLinkType() const override { return m_LinkType; }
    int getSnapshot() const override { return m_Snapshot; }
    std::string getLinkTypeName() const override { return "FAKE"; }

    std::atomic<int> m_StopCalls{0};

private:
    int m_LinkType;
    int m_Snapshot;
};
} // namespace NerlinTest

#endif
