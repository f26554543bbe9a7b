#ifndef NERLIN_TEST_COLLECTING_SINK_HPP
#define NERLIN_TEST_COLLECTING_SINK_HPP

// A sink for the receivers' tests: it keeps a copy of every Ethernet record
// it is notified with, from any thread, then releases the burst.

#include "encap-frames.hpp"

#include <nerlin/sink.hpp>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace NerlinTest
{
using Nerlin::PacketInfo;

/// Copies every record it is notified with, then releases it; waits bounded.
class CollectingSink : public Nerlin::Sink
{
public:
    CollectingSink(boost::asio::io_service& service, Nerlin::DataSource& source)
        : m_Buffer(source.getBuffer()),
          m_Release(boost::make_shared<Nerlin::DiscardSink>(service, source))
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            PacketInfo* record = first;
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(record->getLinkType(), Nerlin::LinkTypeEthernet);
                m_Bytes.push_back(packetBytes(record));
                m_Original.push_back(record->getPCAPHeader()->getOriginalLength());
                if (i + 1 < count)
                    record = m_Buffer.next(record);
            }
        }
        m_Changed.notify_all();
        m_Release->notify(first, count);
    }

    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_Bytes.size() >= n; });
    }
    std::vector<FrameBytes> bytes()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Bytes;
    }
    std::vector<uint32_t> original()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Original;
    }

private:
    Nerlin::CommonBuffer& m_Buffer;
    boost::shared_ptr<Nerlin::DiscardSink> m_Release;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<FrameBytes> m_Bytes;
    std::vector<uint32_t> m_Original;
};

} // namespace NerlinTest

#endif
