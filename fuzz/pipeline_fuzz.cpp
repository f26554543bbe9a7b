// libFuzzer target: a whole pipeline fed an arbitrary capture file. The
// input is the file; it is read by the libpcap source, goes through the HP
// ERM processor and the chain of every other decapsulation (Geneve, VXLAN,
// ERSPAN I/II, ERSPAN III, GRE-TEB, nested layers) and is written by the
// capture-file sink, all on the calling thread's event-dispatch service.
// Every other input (by its length) is written as pcapng, with the session
// counter in front of the processors naming the records' interfaces. The
// ring is small, so the file reading waits for room and the ring wraps.
// Properties: every stored record is written and released exactly once, in
// a capture file that parses record by record (block by block) to its very
// end; a pcapng packet is on an interface described in front of it, and the
// file ends in one statistics block per interface.

#include "fuzz-check.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/decapsulation-chain.hpp>
#include <nerlin/encapsulation.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/pcap-data-source.hpp>
#include <nerlin/session-counter.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace NerlinFuzzPipeline
{
constexpr size_t RING_SIZE = 16 * 1024;
constexpr size_t BURST_SIZE = 8;

/// An anonymous in-memory file, reachable by path through /proc.
class MemoryFile
{
public:
    explicit MemoryFile(const char* name) : m_Descriptor(memfd_create(name, MFD_CLOEXEC)) {}
    ~MemoryFile()
    {
        if (m_Descriptor >= 0)
            close(m_Descriptor);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool isOpen() const { return m_Descriptor >= 0; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(m_Descriptor); }

    bool write(const uint8_t* data, size_t size) const
    {
        while (size > 0) {
            const ssize_t written = ::write(m_Descriptor, data, size);
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    std::vector<uint8_t> contents() const
    {
        struct stat status;
        if (fstat(m_Descriptor, &status) != 0)
            return {};
        std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = pread(m_Descriptor, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(done));
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

private:
    int m_Descriptor;
};

uint32_t readNative32(const uint8_t* at)
{
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

/// Walks the written capture file: the header, then records that end
/// exactly at the end of the file; the number of records.
size_t countRecords(const std::vector<uint8_t>& file, uint32_t& network, uint32_t& magic)
{
    NERLIN_FUZZ_CHECK(file.size() >= 24, "the file header is written");
    magic = readNative32(file.data());
    network = readNative32(file.data() + 20);
    size_t records = 0;
    size_t at = 24;
    while (at < file.size()) {
        NERLIN_FUZZ_CHECK(file.size() - at >= 16, "a whole record header");
        const uint32_t captured = readNative32(file.data() + at + 8);
        NERLIN_FUZZ_CHECK(file.size() - at - 16 >= captured, "the record's bytes are there");
        at += 16 + captured;
        ++records;
    }
    return records;
}

/// Walks the written pcapng file block by block to its end: a section
/// header first, packets on interfaces described in front of them, one
/// statistics block per interface at the end; the number of packets.
size_t countPacketBlocks(const std::vector<uint8_t>& file, uint32_t& network)
{
    NERLIN_FUZZ_CHECK(file.size() >= 28 && readNative32(file.data()) == 0x0A0D0D0A,
                      "a section header first");
    size_t packets = 0;
    uint32_t interfaces = 0;
    uint32_t statistics = 0;
    size_t at = 0;
    network = 0;
    while (at < file.size()) {
        NERLIN_FUZZ_CHECK(file.size() - at >= 12, "a whole block head");
        const uint32_t type = readNative32(file.data() + at);
        const uint32_t length = readNative32(file.data() + at + 4);
        NERLIN_FUZZ_CHECK(length >= 12 && length % 4 == 0 && length <= file.size() - at,
                          "a block of a whole length inside the file");
        NERLIN_FUZZ_CHECK(readNative32(file.data() + at + length - 4) == length,
                          "the closing length");
        if (type == 1) {
            NERLIN_FUZZ_CHECK(statistics == 0, "interfaces before the statistics");
            const uint32_t linkType = readNative32(file.data() + at + 8) & 0xFFFF;
            NERLIN_FUZZ_CHECK(interfaces == 0 || linkType == network, "one link type");
            network = linkType;
            ++interfaces;
        } else if (type == 6) {
            NERLIN_FUZZ_CHECK(statistics == 0, "packets before the statistics");
            NERLIN_FUZZ_CHECK(readNative32(file.data() + at + 8) < interfaces,
                              "a packet on an interface described in front of it");
            const uint32_t captured = readNative32(file.data() + at + 20);
            NERLIN_FUZZ_CHECK(28 + uint64_t{captured} + 4 <= length, "the packet's bytes");
            ++packets;
        } else if (type == 5) {
            NERLIN_FUZZ_CHECK(readNative32(file.data() + at + 8) == statistics,
                              "the statistics of every interface in turn");
            ++statistics;
        } else {
            NERLIN_FUZZ_CHECK(type == 0x0A0D0D0A && at == 0, "one section header");
        }
        at += length;
    }
    NERLIN_FUZZ_CHECK(interfaces >= 1 && statistics == interfaces,
                      "the statistics of every interface at the end");
    return packets;
}

void run(const uint8_t* data, size_t size)
{
    MemoryFile input("pipeline-fuzz-input");
    MemoryFile output("pipeline-fuzz-output");
    NERLIN_FUZZ_CHECK(input.isOpen() && output.isOpen(), "memory files");
    NERLIN_FUZZ_CHECK(input.write(data, size), "input written");

    boost::asio::io_service service;
    size_t terminations = 0;
    // The input's length picks the tag setting, so both moves are reached.
    const bool insertTag = (size & 1) != 0;
    const bool pcapng = (size & 2) != 0;
    {
        Nerlin::PCAPDataSource source(service, [&terminations] { ++terminations; }, RING_SIZE,
                                      false, BURST_SIZE, 0);
        try {
            source.openFile(input.path());
        } catch (const Nerlin::Exception&) {
            return; // not a capture file libpcap reads
        }
        const auto hperm = boost::make_shared<Nerlin::HPERMProcessor>(
            service, source.getBuffer(), Nerlin::HP_ERM_PORT, insertTag);
        // Behind it, the chain of every row with its default port, the tag
        // setting flipped for ERSPAN I/II.
        Nerlin::EncapsulationTable table;
        for (const Nerlin::Encapsulation* row : Nerlin::GetEncapsulations())
            table.add(*row, row == &Nerlin::ERSPANEncapsulation ? !insertTag : insertTag);
        boost::shared_ptr<Nerlin::SessionCounter> sessions;
        boost::shared_ptr<Nerlin::BinaryFileSink> sink;
        if (pcapng) {
            sessions = boost::make_shared<Nerlin::SessionCounter>(service, source.getBuffer(),
                                                                  table);
            sessions->noteRecordSessions();
            Nerlin::PcapngOutput blocks;
            blocks.captureInterface = "fuzz";
            blocks.sessions = {sessions.get()};
            blocks.statistics = [&source] { return source.getStatistics(); };
            const bool holdsLinkType =
                Nerlin::BinarySink::fileLinkType(source.getLinkType()) <= 0xFFFF;
            try {
                sink = boost::make_shared<Nerlin::BinaryFileSink>(
                    service, source, output.path(), Nerlin::FileRotation(), blocks);
            } catch (const Nerlin::Exception&) {
                NERLIN_FUZZ_CHECK(!holdsLinkType, "only a link type pcapng cannot hold is refused");
                return;
            }
            NERLIN_FUZZ_CHECK(holdsLinkType, "a link type pcapng cannot hold is refused");
            source.attach(sessions);
            sessions->attach(hperm);
        } else {
            sink = boost::make_shared<Nerlin::BinaryFileSink>(service, source, output.path());
            source.attach(hperm);
        }
        const auto chain =
            boost::make_shared<Nerlin::DecapsulationChain>(service, source.getBuffer(), table);
        hperm->attach(chain);
        chain->attach(sink);

        source.startAsync();
        bool failed = false;
        // A broken file ends the reading with an exception out of run();
        // the records stored before it are still written and released.
        for (;;) {
            try {
                service.run();
                break;
            } catch (const Nerlin::Exception&) {
                failed = true;
                service.reset();
            }
        }
        NERLIN_FUZZ_CHECK(terminations == (failed ? 0u : 1u), "one termination at the end");
        NERLIN_FUZZ_CHECK(source.getBuffer().size() == 0, "every record released");
        const Nerlin::SourceStatistics counts = source.getStatistics();
        const size_t stored = counts.captured - counts.droppedBuffer;
        NERLIN_FUZZ_CHECK(sink->getProcessed() == stored, "every stored record written once");
        sink->flush();

        uint32_t network = 0;
        uint32_t magic = 0;
        if (pcapng) {
            NERLIN_FUZZ_CHECK(countPacketBlocks(output.contents(), network) == stored,
                              "the file holds the written records");
            NERLIN_FUZZ_CHECK(network == Nerlin::BinarySink::fileLinkType(source.getLinkType()),
                              "link type of the input");
            return;
        }
        NERLIN_FUZZ_CHECK(countRecords(output.contents(), network, magic) == stored,
                          "the file holds the written records");
        NERLIN_FUZZ_CHECK(magic == Nerlin::PCAPFileHeader::magicOf(source.getTimestampPrecision()),
                          "classic magic number of the input's precision");
        NERLIN_FUZZ_CHECK(network == Nerlin::BinarySink::fileLinkType(source.getLinkType()),
                          "link type of the input");
    }
}
} // namespace NerlinFuzzPipeline

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NerlinFuzzPipeline::run(data, size);
    return 0;
}
