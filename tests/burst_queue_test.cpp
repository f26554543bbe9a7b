// The processors' queue of waiting bursts: however many bursts wait for the
// service (more than the queue holds included), each reaches the attached
// sink once, by itself, with its own first record and count, and the
// records are decapsulated.

#include "fake-source.hpp"
#include "test-support.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <vector>

using Nerlin::DiscardSink;
using Nerlin::HPERMProcessor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr uint16_t PORT = 7932;
constexpr int HP_ERM_RAW = Nerlin::LinkTypeHPERMRaw;

/// Counts the notifies per first record, then releases the burst.
class CountingSink : public Nerlin::Sink
{
public:
    CountingSink(boost::asio::io_service& service, Nerlin::DataSource& source)
        : m_Release(boost::make_shared<DiscardSink>(service, source))
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        ++m_Notifies[first];
        m_Counts[first] = count;
        if (Nerlin::GetPacket(first)[12] != 0x81 || first->getLinkType() != 1)
            ++m_NotDecapsulated;
        m_Release->notify(first, count);
    }

    std::map<PacketInfo*, size_t> m_Notifies;
    std::map<PacketInfo*, size_t> m_Counts;
    size_t m_NotDecapsulated = 0;
    boost::shared_ptr<DiscardSink> m_Release;
};

/// A raw HP ERM payload (as the UDP receiver stores it): the 12-byte header
/// with VLAN 5, then a 60-byte frame.
std::vector<unsigned char> rawPayload(size_t index)
{
    std::vector<unsigned char> payload(12, 0);
    payload[11] = 5;
    const std::vector<unsigned char> frame = makeFrame(index, 60);
    payload.insert(payload.end(), frame.begin(), frame.end());
    return payload;
}
} // namespace

TEST(BurstQueue, EveryWaitingBurstReachesTheSinkByItselfEvenBeyondTheQueue)
{
    // Bursts of one and of three records; more than the queue holds
    // (65536) wait before the service runs at all.
    for (const size_t perBurst : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(perBurst);
        const size_t bursts = 70000;
        boost::asio::io_service service;
        FakeSource source(service, bursts * perBurst * (sizeof(PacketInfo) + 72) + 4096,
                          HP_ERM_RAW);
        auto processor =
            boost::make_shared<HPERMProcessor>(service, source.getBuffer(), PORT, true);
        auto sink = boost::make_shared<CountingSink>(service, source);
        source.attach(processor);
        processor->attach(sink);

        std::vector<PacketInfo*> firsts;
        for (size_t i = 0; i < bursts; ++i) {
            PacketInfo* first = nullptr;
            for (size_t k = 0; k < perBurst; ++k) {
                PacketInfo* record = source.pushPacket(rawPayload(i * perBurst + k));
                ASSERT_NE(record, nullptr);
                if (k == 0)
                    first = record;
            }
            firsts.push_back(first);
            source.deliver(first, perBurst);
        }
        service.run();

        ASSERT_EQ(sink->m_Notifies.size(), bursts);
        for (PacketInfo* first : firsts) {
            ASSERT_EQ(sink->m_Notifies[first], 1u);
            ASSERT_EQ(sink->m_Counts[first], perBurst);
        }
        EXPECT_EQ(sink->m_NotDecapsulated, 0u);
        EXPECT_EQ(sink->m_Release->getProcessed(), bursts * perBurst);
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
}
