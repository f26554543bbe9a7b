// Example plug-in: an output method that counts the packets of every 802.1Q
// VLAN and prints a table at the end of the run.
//
//     nerlin --load-plugins vlan-stats.so -i eth0 --erspan --vlan-stats
//
// The frames themselves are released unwritten, like --discard-packets does.
// Built against the public headers and libnerlin_core only.

#include <nerlin/plugin>
#include <nerlin/sink.hpp>

#include <boost/make_shared.hpp>

#include <array>
#include <cstdint>
#include <iomanip>
#include <iostream>

namespace
{
constexpr int LinkTypeEthernet = 1;
constexpr size_t VLANCount = 4096;

/// Counts per VLAN id and releases the records unwritten. The release helper
/// of DataSink calls writeRecord for one record at a time, in buffer order,
/// on whichever thread holds the buffer's head: the counters need no lock.
class VLANStatsSink : public Nerlin::DataSink
{
public:
    VLANStatsSink(boost::asio::io_service& service, Nerlin::DataSource& source)
        : DataSink(service, source, Nerlin::SinkScheduling::Inline)
    {
    }

    void notify(Nerlin::PacketInfo* first, size_t count) override { release(first, count); }

    void flush() override
    {
        std::cout << "\nVLAN        packets\n";
        for (size_t vlan = 0; vlan < VLANCount; ++vlan) {
            const uint64_t packets = m_Tagged[vlan];
            if (packets)
                std::cout << std::left << std::setw(12) << vlan << packets << '\n';
        }
        printRow("untagged", m_Untagged);
        printRow("other", m_Other);
        std::cout << std::flush;
        if (!std::cout)
            NERLIN_THROW("could not write the VLAN table to standard output");
    }

protected:
    bool writeRecord(Nerlin::PacketInfo* record) override
    {
        ++classify(record);
        return true;
    }

private:
    uint64_t& classify(const Nerlin::PacketInfo* record)
    {
        const unsigned char* frame = Nerlin::GetPacket(record);
        const uint32_t length = record->getPCAPHeader()->getCapturedLength();
        if (record->getLinkType() != LinkTypeEthernet || length < 14)
            return m_Other;
        const unsigned type = (frame[12] << 8) | frame[13];
        // 802.1Q, 802.1ad and the older QinQ tag: the outer tag names the VLAN.
        if (type != 0x8100 && type != 0x88A8 && type != 0x9100)
            return m_Untagged;
        if (length < 18)
            return m_Other;
        const unsigned vlan = ((frame[14] << 8) | frame[15]) & 0x0FFF;
        return m_Tagged[vlan];
    }

    static void printRow(const char* label, uint64_t packets)
    {
        if (packets)
            std::cout << std::left << std::setw(12) << label << packets << '\n';
    }

    // Changed by the holder of the buffer's head only; read by flush after
    // the run.
    std::array<uint64_t, VLANCount> m_Tagged{};
    uint64_t m_Untagged = 0;
    uint64_t m_Other = 0;
};

class VLANStatsPlugin : public Nerlin::Plugin
{
public:
    void init(boost::asio::io_service& service,
              boost::program_options::options_description& description) override
    {
        (void)service;
        // Loaded twice (plug-in directory and --load-plugins): the first
        // object registers the option and is the one that offers the sink.
        if (description.find_nothrow("vlan-stats", false))
            return;
        description.add_options()("vlan-stats",
                                  "Count the packets of every VLAN and print a table at the end "
                                  "instead of writing them out");
        m_Owner = true;
    }

    boost::shared_ptr<Nerlin::DataSink> createDataSink(
        Nerlin::DataSource& source, boost::program_options::variables_map& map) override
    {
        if (!m_Owner || !map.count("vlan-stats"))
            return boost::shared_ptr<Nerlin::DataSink>();
        return boost::make_shared<VLANStatsSink>(source.getService(), source);
    }

private:
    bool m_Owner = false;
};
} // namespace

NERLIN_PLUGIN(VLANStatsPlugin)
