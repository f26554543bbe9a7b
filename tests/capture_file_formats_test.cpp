// Capture files of every shape a reader meets, read through PCAPDataSource
// from the file and from a FIFO, against libpcap's own pcap_next_ex on the
// same file: the same records (times, lengths, bytes) and, for a damaged
// file, the records before the damage and the same error text.

#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using NerlinTest::Packet;
using NerlinTest::RecordingSink;
using NerlinTest::TempDir;

namespace
{
/// Builds the bytes of a classic capture file field by field, in either
/// byte order, with record headers that may claim more than follows.
class FileBuilder
{
public:
    // Writes the 24-byte file header. The magic number goes through put32 like the other fields,
    // so a swapped file shows its byte order by its first four bytes.
    FileBuilder(uint32_t magic, bool swapped, uint32_t snapshot, uint32_t linkType = 1,
                uint16_t major = 2, uint16_t minor = 4)
        : m_Swapped(swapped)
    {
        put32(magic);
        put16(major);
        put16(minor);
        // Time zone offset and timestamp accuracy, both left at zero.
        put32(0);
        put32(0);
        put32(snapshot);
        put32(linkType);
    }

    /// A record of `length` bytes numbered `index`, all of them written.
    FileBuilder& record(uint32_t seconds, uint32_t fraction, size_t length, size_t index)
    {
        // Claims exactly what it writes, so such a record is undamaged.
        return recordClaiming(seconds, fraction, static_cast<uint32_t>(length), length, index);
    }

    /// A record header claiming `claimed` captured bytes, followed by
    /// `written` bytes of a frame.
    FileBuilder& recordClaiming(uint32_t seconds, uint32_t fraction, uint32_t claimed,
                                size_t written, size_t index)
    {
        put32(seconds);
        put32(fraction);
        put32(claimed);
        // Four more than the captured length, so a reader that confuses the two lengths gives a
        // visible difference.
        put32(claimed + 4); // original length
        // The frame is requested with at least the 14 bytes of an Ethernet header, then cut to
        // `written`, so a shorter remainder can still be produced.
        const std::vector<unsigned char> frame =
            NerlinTest::makeFrame(index, written < 14 ? 14 : written);
        m_Bytes.append(reinterpret_cast<const char*>(frame.data()), written);
        return *this;
    }

    // Appended as given, without byte swapping, for fragments that are not whole records.
    FileBuilder& raw(const std::string& bytes)
    {
        m_Bytes += bytes;
        return *this;
    }

    // The reference is valid as long as the builder lives. The case lambdas below return a
    // std::string by value, so the copy is made before their temporary builder is destroyed.
    const std::string& bytes() const { return m_Bytes; }

private:
    // "Swapped" is relative to the host: on a little-endian machine a swapped file is big-endian.
    void put32(uint32_t value)
    {
        if (m_Swapped)
            value = __builtin_bswap32(value);
        m_Bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    void put16(uint16_t value)
    {
        if (m_Swapped)
            value = __builtin_bswap16(value);
        m_Bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }

    bool m_Swapped;
    std::string m_Bytes;
};

// The two magic numbers say whether the fraction in the record headers counts microseconds or
// nanoseconds.
constexpr uint32_t MICRO = 0xa1b2c3d4;
constexpr uint32_t NANO = 0xa1b23c4d;

FileBuilder someRecords(uint32_t magic, bool swapped, uint32_t fractionScale)
{
    FileBuilder file(magic, swapped, 65535);
    for (size_t i = 0; i < 7; ++i) {
        // In nanoseconds, the last digits are cut off, not rounded.
        const uint32_t micro = static_cast<uint32_t>(i * 123457 % 1000000);
        // With a scale of 1000, record 1 gets 123457 * 1000 + 999 = 123457999 ns, which must
        // become 123457 µs when cut. With a scale of 1 the added part is 0 and the fraction stays
        // 123457.
        file.record(1700000000 + static_cast<uint32_t>(i),
                    micro * fractionScale + fractionScale - 1, 60 + i * 211, i);
    }
    return file;
}

/// A minimal pcapng file: section header, one Ethernet interface, and
/// enhanced packet blocks with microsecond times.
std::string pcapngFile(size_t packets)
{
    std::string bytes;
    auto put32 = [&bytes](uint32_t value) {
        bytes.append(reinterpret_cast<const char*>(&value), 4);
    };
    auto put16 = [&bytes](uint16_t value) {
        bytes.append(reinterpret_cast<const char*>(&value), 2);
    };
    // Section header block in host byte order, which 0x1A2B3C4D lets the reader detect. It holds
    // version 1.0 and an unspecified section length (all ones); the block length, 28, stands at
    // both ends as pcapng requires.
    put32(0x0A0D0D0A);
    put32(28);
    put32(0x1A2B3C4D);
    put16(1);
    put16(0);
    put32(0xffffffff);
    put32(0xffffffff);
    put32(28);
    // Interface description block for link type 1, Ethernet. It carries no options, so the time
    // unit is the format's default, microseconds.
    put32(1);
    put32(20);
    put16(1);
    put16(0);
    put32(65535);
    put32(20);
    for (size_t i = 0; i < packets; ++i) {
        const std::vector<unsigned char> frame = NerlinTest::makeFrame(i, 61 + i * 100);
        // Packet data is padded to a multiple of four. The lengths 61, 161, 261 and so on leave a
        // remainder of 1, so each packet needs three bytes of padding: 61 becomes 64.
        const size_t padded = (frame.size() + 3) / 4 * 4;
        const uint64_t time = 1700000000ull * 1000000 + i * 1001;
        put32(6);
        // The eight 32-bit fields around the data make up the 32; a 61-byte frame gives a block of
        // 96 bytes. The padding counts here but not in the two packet lengths below.
        put32(static_cast<uint32_t>(32 + padded));
        put32(0);
        // The time is one 64-bit count of microseconds, stored as its high half and then its low
        // half.
        put32(static_cast<uint32_t>(time >> 32));
        put32(static_cast<uint32_t>(time));
        put32(static_cast<uint32_t>(frame.size()));
        put32(static_cast<uint32_t>(frame.size()));
        bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
        bytes.append(padded - frame.size(), '\0');
        put32(static_cast<uint32_t>(32 + padded));
    }
    return bytes;
}

using Reading = NerlinTest::PcapReading;

/// What the source reads from `path` (a file or a FIFO). Errors keep the
/// text behind the location and "error: ".
/// `precision`: libpcap's PCAP_TSTAMP_PRECISION_* asked of the source, -1
/// for none (the file's own); `reported` receives the one it then reports.
Reading readWithSource(const std::string& path, size_t ringBytes, int precision = -1,
                       Nerlin::TimestampPrecision* reported = nullptr)
{
    Reading reading;
    boost::asio::io_service service;
    Nerlin::PCAPDataSource source(service, [] {}, ringBytes, false, 64, 100);
    if (precision >= 0)
        source.setTimestampPrecision(precision == PCAP_TSTAMP_PRECISION_NANO
                                         ? Nerlin::TimestampPrecision::Nanoseconds
                                         : Nerlin::TimestampPrecision::Microseconds);
    try {
        source.openFile(path);
    } catch (const Nerlin::Exception& e) {
        // A failure to open keeps the full message, location included; expectSameReading then
        // looks for libpcap's text inside it.
        reading.error = e.what();
        return reading;
    }
    reading.opened = true;
    if (reported)
        *reported = source.getTimestampPrecision();
    auto sink = boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Inline);
    source.attach(sink);
    try {
        source.start();
    } catch (const Nerlin::Exception& e) {
        const std::string message = e.what();
        const std::string marker = ": error: ";
        const size_t at = message.find(marker);
        // Keeps what follows the marker, so the text can be compared with libpcap's for equality;
        // a message without the marker is kept whole.
        reading.error = at == std::string::npos ? message : message.substr(at + marker.size());
    }
    // Taken after the catch, so the records delivered before an error are part of the reading.
    reading.packets = sink->log().packets;
    return reading;
}

/// The same through a FIFO that a thread fills with `bytes`.
Reading readFromFifo(const TempDir& dir, const std::string& bytes, size_t ringBytes,
                     int precision = -1)
{
    const std::string fifo = dir.file("fifo");
    // The same directory serves several readings in one test, and mkfifo fails if the name still
    // exists.
    unlink(fifo.c_str());
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A thread of its own is needed: opening a FIFO for writing blocks until the read end is
    // opened, and a full pipe blocks the writer until the source reads.
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        // Small pieces: the reader meets records split across reads.
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                write(fd, bytes.data() + done, std::min<size_t>(3001, bytes.size() - done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Closing the write end is what the source sees as end of file, also in the middle of a
        // truncated record.
        close(fd);
    });
    Reading reading = readWithSource(fifo, ringBytes, precision);
    // The thread uses `fifo` and `bytes` by reference, so it must end before this function
    // returns.
    writer.join();
    return reading;
}

void expectSameReading(const Reading& expected, const Reading& actual)
{
    EXPECT_EQ(actual.opened, expected.opened);
    if (!expected.opened) {
        // Containment is enough here because readWithSource leaves the location in front of an
        // opening error; errors met while reading are compared exactly below.
        EXPECT_NE(actual.error.find(expected.error), std::string::npos)
            << "libpcap: " << expected.error << "\nsource: " << actual.error;
        return;
    }
    EXPECT_EQ(actual.error, expected.error);
    // Fatal, because the loop below indexes both lists by the expected count.
    ASSERT_EQ(actual.packets.size(), expected.packets.size());
    for (size_t i = 0; i < expected.packets.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(actual.packets[i].seconds, expected.packets[i].seconds);
        EXPECT_EQ(actual.packets[i].microseconds, expected.packets[i].microseconds);
        EXPECT_EQ(actual.packets[i].originalLength, expected.packets[i].originalLength);
        EXPECT_EQ(actual.packets[i].bytes, expected.packets[i].bytes);
    }
}

struct FormatCase
{
    const char* name;
    // A function, so that a file is built when its test runs and not when the cases are
    // registered.
    std::function<std::string()> bytes;
    size_t expectedRecords; // what libpcap must find, so the case means something
    bool damaged;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureFileFormats : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(CaptureFileFormats, SourceReadsWhatLibpcapReads)
{
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string bytes = c.bytes();
    const std::string path = dir.file("in.pcap");
    NerlinTest::writeFile(path, bytes);

    // A classic file keeps the precision of its magic number; asked for
    // one, the source converts as libpcap does.
    uint32_t magic = 0;
    // A file shorter than the magic number copies nothing, which leaves 0 and counts as
    // microseconds.
    std::memcpy(&magic, bytes.data(), bytes.size() < 4 ? 0 : 4);
    const bool nanoseconds = magic == NANO || magic == __builtin_bswap32(NANO);
    const int own = nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO;
    const Reading expected = NerlinTest::readPcapAsFarAsItGoes(path, nullptr, own);
    // These two checks are on libpcap's result, not the source's: a case whose file doesn't have
    // the intended shape stops here instead of comparing two equally empty readings.
    ASSERT_EQ(expected.packets.size(), c.expectedRecords) << expected.error;
    ASSERT_EQ(!expected.error.empty(), c.damaged) << expected.error;
    if (expected.opened) {
        Nerlin::TimestampPrecision reported = Nerlin::TimestampPrecision::Microseconds;
        // This run is for the reported precision alone; its records are compared in the loops
        // below.
        readWithSource(path, size_t{16} << 20, -1, &reported);
        EXPECT_EQ(reported, nanoseconds ? Nerlin::TimestampPrecision::Nanoseconds
                                        : Nerlin::TimestampPrecision::Microseconds);
    }

    // A ring smaller than the file: records also wait for room.
    for (size_t ring : {size_t{16} << 20, size_t{300} << 10}) {
        SCOPED_TRACE("ring " + std::to_string(ring));
        {
            SCOPED_TRACE("file");
            expectSameReading(expected, readWithSource(path, ring));
        }
        {
            SCOPED_TRACE("fifo");
            expectSameReading(expected, readFromFifo(dir, bytes, ring));
        }
    }
    for (const int asked : {PCAP_TSTAMP_PRECISION_MICRO, PCAP_TSTAMP_PRECISION_NANO}) {
        SCOPED_TRACE(asked == PCAP_TSTAMP_PRECISION_NANO ? "asked for nanoseconds"
                                                         : "asked for microseconds");
        // The reference is read again for each precision, so libpcap's own conversion is what the
        // source is measured against.
        const Reading converted = NerlinTest::readPcapAsFarAsItGoes(path, nullptr, asked);
        expectSameReading(converted, readWithSource(path, size_t{16} << 20, asked));
        expectSameReading(converted, readFromFifo(dir, bytes, size_t{16} << 20, asked));
    }
}

std::string manyRecordsAcrossBlocks()
{
    // Some 12 MB of records up to 65535 bytes: many of them straddle the
    // ends of the reader's blocks.
    FileBuilder file(MICRO, false, 65535);
    // The fixed seed makes the same file on each run, as the standard defines the output of
    // mt19937.
    std::mt19937 random(7);
    // The remainder is at most 65521, so lengths run from 14 to 65535, the snapshot length, and no
    // record is cut.
    for (size_t i = 0; i < 400; ++i)
        file.record(1700000000, static_cast<uint32_t>(i), 14 + random() % 65522, i);
    return file.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFileFormats,
    ::testing::Values(
        FormatCase{"NativeMicroseconds", [] { return someRecords(MICRO, false, 1).bytes(); }, 7,
                   false},
        FormatCase{"SwappedMicroseconds", [] { return someRecords(MICRO, true, 1).bytes(); }, 7,
                   false},
        FormatCase{"NativeNanoseconds", [] { return someRecords(NANO, false, 1000).bytes(); }, 7,
                   false},
        FormatCase{"SwappedNanoseconds", [] { return someRecords(NANO, true, 1000).bytes(); }, 7,
                   false},
        FormatCase{"NoRecords", [] { return FileBuilder(MICRO, false, 65535).bytes(); }, 0, false},
        FormatCase{"RecordsBeyondTheSnapshotAreCut",
                   [] {
                       // The lengths lie on both sides of the limit of 100 and right at it: 99 and
                       // 100 stay whole, 101 loses one byte and 150 loses fifty.
                       return FileBuilder(MICRO, false, 100)
                           .record(1, 0, 60, 0)
                           .record(2, 0, 150, 1)
                           .record(3, 0, 100, 2)
                           .record(4, 0, 101, 3)
                           .record(5, 0, 99, 4)
                           .bytes();
                   },
                   5, false},
        FormatCase{"SnapshotZeroTakesLargeRecords",
                   [] {
                       // 70000 is more than the 65535 used as the snapshot elsewhere, so the zero
                       // must not be taken as a limit of 0 bytes or replaced by 65535.
                       return FileBuilder(MICRO, false, 0)
                           .record(1, 0, 70000, 0)
                           .record(2, 0, 64, 1)
                           .bytes();
                   },
                   2, false},
        FormatCase{"ManyRecordsAcrossBlocks", manyRecordsAcrossBlocks, 400, false},
        FormatCase{"CapturedLengthBeyondTheMaximum",
                   [] {
                       // 300000 is above the 262144 bytes libpcap accepts for Ethernet, so the
                       // claim itself is the error; the record before it must still arrive.
                       return FileBuilder(MICRO, false, 65535)
                           .record(1, 0, 64, 0)
                           .recordClaiming(2, 0, 300000, 64, 1)
                           .bytes();
                   },
                   1, true},
        FormatCase{"TruncatedRecordHeader",
                   [] { return someRecords(MICRO, false, 1).raw("1234567").bytes(); }, 7, true},
        FormatCase{"TruncatedRecordData",
                   [] {
                       // The claim of 500 is byte-swapped like the rest of the file, and the data
                       // ends after 200.
                       return someRecords(MICRO, true, 1).recordClaiming(9, 0, 500, 200, 9).bytes();
                   },
                   7, true},
        FormatCase{"TruncatedBeforeTheSnapshot",
                   [] {
                       // The file ends after 50 bytes, before the 100 that would be kept are
                       // complete.
                       return FileBuilder(MICRO, false, 100)
                           .record(1, 0, 80, 0)
                           .recordClaiming(2, 0, 150, 50, 1)
                           .bytes();
                   },
                   1, true},
        FormatCase{"TruncatedBeyondTheSnapshot",
                   [] {
                       // Here the 100 bytes to keep are present, but the file ends 30 bytes short
                       // of the claimed 150. The record still counts as truncated, so a reader
                       // must check the part it skips as well.
                       return FileBuilder(MICRO, false, 100)
                           .record(1, 0, 80, 0)
                           .recordClaiming(2, 0, 150, 120, 1)
                           .bytes();
                   },
                   1, true},
        // Left to libpcap: other versions, link types and formats.
        FormatCase{"Version23",
                   [] {
                       return FileBuilder(MICRO, false, 65535, 1, 2, 3)
                           .record(1, 0, 60, 0)
                           .record(2, 0, 90, 1)
                           .bytes();
                   },
                   2, false},
        FormatCase{"RawIPLinkType",
                   [] {
                       // Link type 101 is raw IP. The frames are built as in the other cases,
                       // since the test compares records and does not interpret their contents.
                       return FileBuilder(MICRO, false, 65535, 101)
                           .record(1, 0, 60, 0)
                           .record(2, 0, 90, 1)
                           .bytes();
                   },
                   2, false},
        FormatCase{"Pcapng", [] { return pcapngFile(5); }, 5, false},
        FormatCase{"ShortFileHeader", [] { return std::string("\xd4\xc3\xb2\xa1\x02\x00", 6); }, 0,
                   true}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });
} // namespace
