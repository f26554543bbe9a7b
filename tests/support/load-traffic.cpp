#include "load-traffic.hpp"

#include "cli-process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace NerlinTest
{
// Linux keeps the network namespace per thread, so entering it on a thread of its own leaves the
// caller where it was. The join makes the call synchronous, which lets `work` use the caller's
// locals by reference. `work` must not throw: an exception that leaves a std::thread ends the
// whole program.
void runInNetNs(const NetNs& ns, const std::function<void()>& work)
{
    std::thread thread([&] {
        EnterNetNs inside(ns);
        work();
    });
    thread.join();
}

NetNsProcessReaper::~NetNsProcessReaper()
{
    // With -r, xargs does not run kill at all when the namespace has no process left.
    runShell("ip netns pids " + shellQuote(m_Name) + " | xargs -r kill -9");
}

namespace Numbered
{
// The length argument runs from 60 to 459: 60 for frame 0, 97 for frame 1, and 60 + 407 % 400 = 67
// for frame 11. As 37 and 400 share no factor, 400 consecutive frames have 400 different lengths.
FrameBytes mirroredFrame(uint32_t seq)
{
    // makeFrame puts the number into the first four payload bytes.
    return makeFrame(seq, 60 + (size_t(seq) * 37) % 400, 0x88B5);
}

FrameBytes decapsulatedFrame(uint32_t seq)
{
    return insertTag(mirroredFrame(seq), PRIORITY, VLAN);
}

FrameBytes erspanFrame(uint32_t seq)
{
    // The inner frame goes in untagged and the layout carries VLAN and priority, so the tag that
    // decapsulatedFrame expects can only come from the encapsulation.
    ERSPANLayout layout;
    layout.vlan = VLAN;
    layout.cos = PRIORITY;
    layout.sequence = seq;
    return buildERSPAN(layout, mirroredFrame(seq));
}

FrameBytes hpermPayload(uint32_t seq)
{
    // Priority code 6 stands for priority 6 (only codes 0 and 2 swap).
    return buildHPERMPayload(VLAN, PRIORITY, mirroredFrame(seq));
}

FrameBytes vxlanPayload(uint32_t seq)
{
    return buildVXLANPayload(VXLANLayout(), decapsulatedFrame(seq));
}

bool sequenceOf(const FrameBytes& decapsulated, uint32_t& seq)
{
    // MAC addresses, 802.1Q tag, EtherType, then the number.
    if (decapsulated.size() < 22)
        return false;
    // The addresses take 12 bytes, the tag 4 and the EtherType 2, so the number fills bytes 18 to
    // 21; 00 00 01 2C there gives 300. The casts come before the shifts because a byte would
    // otherwise be promoted to a signed int.
    seq = uint32_t(decapsulated[18]) << 24 | uint32_t(decapsulated[19]) << 16 |
          uint32_t(decapsulated[20]) << 8 | uint32_t(decapsulated[21]);
    return true;
}
} // namespace Numbered

// Gaps are accepted, repeats and reordering are not: frames 0, 2, 5 pass, while 0, 2, 2 and 0, 5,
// 2 fail. An empty `written` passes too, so a test that needs packets has to check their number
// itself.
void expectOrderedDecapsulatedSubsequence(const std::vector<Packet>& written, size_t sent)
{
    // Signed and below every sequence number, so that frame 0 is accepted as the first one.
    long previous = -1;
    size_t faults = 0;
    // Ending at ten faults keeps one systematic error from flooding the log. A packet can add up
    // to three, so the count may end slightly above ten.
    for (size_t i = 0; i < written.size() && faults < 10; ++i) {
        uint32_t seq = 0;
        const FrameBytes& bytes = written[i].bytes;
        if (!Numbered::sequenceOf(bytes, seq) || seq >= sent) {
            ADD_FAILURE() << "packet " << i << " of " << bytes.size()
                          << " bytes is none of the frames sent";
            ++faults;
            // `previous` keeps its value here, so the next packet is compared with the last one
            // that was recognised.
            continue;
        }
        if (long(seq) <= previous) {
            ADD_FAILURE() << "packet " << i << " carries frame " << seq << " after frame "
                          << previous;
            ++faults;
        }
        if (bytes != Numbered::decapsulatedFrame(seq)) {
            ADD_FAILURE() << "packet " << i << " (frame " << seq
                          << ") is not the decapsulated frame";
            ++faults;
        }
        // An original length of 0 is taken to mean the same as the captured size.
        const uint32_t original =
            written[i].originalLength ? written[i].originalLength : uint32_t(bytes.size());
        if (original != bytes.size()) {
            ADD_FAILURE() << "packet " << i << " has original length " << original << " for "
                          << bytes.size() << " captured bytes";
            ++faults;
        }
        // Updated even after an order fault, so one displaced frame is reported once: in 0, 5, 2,
        // 3 only frame 2 is a fault.
        previous = long(seq);
    }
}

FrameFlooder::FrameFlooder(const NetNs& ns, const std::string& device)
{
    int error = 0;
    runInNetNs(ns, [&] {
        // Protocol 0: the socket only sends, it never queues received frames.
        m_Socket = socket(AF_PACKET, SOCK_RAW, 0);
        // Interface indexes are numbered per namespace, so the lookup has to happen inside it as
        // well.
        m_Index = static_cast<int>(if_nametoindex(device.c_str()));
        // errno belongs to the thread, so it is copied out before that thread ends.
        error = errno;
    });
    if (m_Socket < 0 || m_Index == 0)
        ADD_FAILURE() << "raw socket on " << device << ": " << std::strerror(error);
}

FrameFlooder::~FrameFlooder()
{
    if (m_Socket >= 0)
        close(m_Socket);
}

size_t FrameFlooder::flood(const std::function<FrameBytes(uint32_t)>& frame, size_t count,
                           const std::atomic<bool>* stop)
{
    m_LastError.clear();
    if (m_Socket < 0)
        return 0;
    // With SOCK_RAW the frame brings its own Ethernet header, so the destination comes from its
    // bytes and sll_addr can stay zero; the index selects the interface.
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = m_Index;
    address.sll_halen = ETH_ALEN;
    size_t sent = 0;
    // Counts the retries of the whole flood, not of one frame, as a successful send does not reset
    // it.
    size_t fullQueue = 0;
    while (sent < count && !(stop && stop->load())) {
        // The number is the count of frames already sent, so a retried frame keeps its number and
        // the sent sequence has no gaps.
        const FrameBytes bytes = frame(static_cast<uint32_t>(sent));
        const ssize_t result = sendto(m_Socket, bytes.data(), bytes.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&address),
                                      sizeof(address));
        if (result == static_cast<ssize_t>(bytes.size())) {
            ++sent;
            continue;
        }
        // A full device queue is back pressure, not a fault: yield and try
        // the same frame again, a bounded number of times.
        if (result < 0 && (errno == ENOBUFS || errno == EAGAIN) && ++fullQueue < 100000) {
            std::this_thread::yield();
            continue;
        }
        m_LastError = result < 0 ? std::strerror(errno) : "short send";
        break;
    }
    return sent;
}

size_t floodUDP(const NetNs& ns, uint16_t port, const std::function<FrameBytes(uint32_t)>& payload,
                size_t count)
{
    size_t sent = 0;
    runInNetNs(ns, [&] {
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        if (sender < 0) {
            ADD_FAILURE() << "UDP socket: " << std::strerror(errno);
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        // Each namespace has its own loopback, so the receiver must listen in the same namespace.
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size_t fullQueue = 0;
        while (sent < count) {
            const FrameBytes bytes = payload(static_cast<uint32_t>(sent));
            const ssize_t result = sendto(sender, bytes.data(), bytes.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            if (result == static_cast<ssize_t>(bytes.size())) {
                ++sent;
            } else if (result < 0 && (errno == ENOBUFS || errno == EAGAIN) &&
                       ++fullQueue < 100000) {
                std::this_thread::yield();
            } else {
                ADD_FAILURE() << "sendto: " << (result < 0 ? std::strerror(errno) : "short");
                break;
            }
        }
        close(sender);
    });
    return sent;
}

bool waitUntilSteady(const std::function<long()>& value, double quietSeconds,
                     double boundSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto toDuration = [](double seconds) {
        // The clock counts in whole ticks, and a duration in double does not convert to that
        // without an explicit cast.
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto deadline = Clock::now() + toDuration(boundSeconds);
    long last = value();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long now = value();
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= toDuration(quietSeconds)) {
            return true;
        }
    }
    return false;
}

std::map<std::string, long> udpCounters(const NetNs& ns)
{
    std::map<std::string, long> counters;
    std::istringstream table(ns.exec("cat /proc/net/snmp").out);
    std::string names, values;
    while (std::getline(table, names)) {
        // Each protocol has a line of names followed by a line of values, matched by position. The
        // colon in the prefix keeps "UdpLite:" out, and the second getline runs only once the
        // names line has matched.
        if (names.rfind("Udp: ", 0) != 0 || !std::getline(table, values))
            continue;
        std::istringstream nameWords(names), valueWords(values);
        std::string name, value;
        nameWords >> name;
        valueWords >> value; // the "Udp:" labels
        while (nameWords >> name && valueWords >> value)
            counters[name] = std::stol(value);
        break;
    }
    return counters;
}

namespace
{
/// The fields of the lines of /proc/net/udp in the namespace for the
/// sockets bound to `port` (several for a SO_REUSEPORT group); empty when
/// there is none.
std::vector<std::vector<std::string>> udpSocketLines(const NetNs& ns, uint16_t port)
{
    std::ostringstream local;
    local << ":" << std::hex << std::uppercase;
    local.width(4);
    local.fill('0');
    local << port;
    const std::string suffix = local.str();
    std::istringstream table(ns.exec("cat /proc/net/udp").out);
    std::string line;
    std::vector<std::vector<std::string>> lines;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // sl local_address rem_address st tx_queue:rx_queue ...
        if (words.size() < 5)
            continue;
        const std::string& localAddress = words[1];
        if (localAddress.size() > suffix.size() &&
            localAddress.compare(localAddress.size() - suffix.size(), std::string::npos,
                                 suffix) == 0)
            lines.push_back(words);
    }
    return lines;
}
} // namespace

long udpReceiveQueue(const NetNs& ns, uint16_t port)
{
    long queued = -1;
    for (const std::vector<std::string>& words : udpSocketLines(ns, port)) {
        const std::string& queues = words[4];
        queued = std::max(queued, 0L) + std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return queued;
}

long udpSocketDrops(const NetNs& ns, uint16_t port)
{
    // ... tr:tm->when retrnsmt uid timeout inode ref pointer drops
    long drops = -1;
    for (const std::vector<std::string>& words : udpSocketLines(ns, port))
        if (words.size() >= 13)
            drops = std::max(drops, 0L) + std::stol(words[12]);
    return drops;
}

SlowFIFOReader::SlowFIFOReader(const std::string& fifoPath, const std::string& copyPath)
    : m_CopyPath(copyPath)
{
    if (mkfifo(fifoPath.c_str(), 0600) != 0)
        ADD_FAILURE() << "mkfifo " << fifoPath << ": " << std::strerror(errno);
    // O_NONBLOCK lets the open succeed before there is a writer. Until drain is called nothing
    // empties the pipe, so it fills and holds the writer back.
    m_Descriptor = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK);
    if (m_Descriptor < 0)
        ADD_FAILURE() << "open " << fifoPath << ": " << std::strerror(errno);
}

SlowFIFOReader::~SlowFIFOReader()
{
    // The thread sees the flag after at most one poll timeout of 50 ms. The descriptor is closed
    // only after the join, because the thread reads from it until then.
    m_Stop = true;
    if (m_Thread.joinable())
        m_Thread.join();
    if (m_Descriptor >= 0)
        close(m_Descriptor);
}

void SlowFIFOReader::drain()
{
    // A second call does nothing, even after the copying has ended, because the thread stays
    // joinable until the destructor joins it.
    if (m_Descriptor < 0 || m_Thread.joinable())
        return;
    m_Thread = std::thread([this] {
        std::ofstream copy(m_CopyPath, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 16);
        while (!m_Stop) {
            pollfd ready{m_Descriptor, POLLIN, 0};
            // The timeout lets the loop look at m_Stop again. On Linux, poll reports nothing for a
            // pipe that no writer has opened yet, so the zero read below is not met before the
            // writer has come.
            if (poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = read(m_Descriptor, chunk.data(), chunk.size());
            if (got > 0) {
                copy.write(chunk.data(), got);
                // Flushed before the counter grows, so the bytes that copied() reports are already
                // in the file.
                copy.flush();
                m_Copied += got;
            } else if (got == 0) {
                break; // the writer has closed
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        m_Ended = true;
    });
}

bool SlowFIFOReader::waitForEnd(double seconds)
{
    return waitFor([this] { return m_Ended.load(); }, seconds);
}

long fileSize(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? long(status.st_size) : 0;
}

LoadFigures figuresOf(const std::string& report, long sent, long written)
{
    LoadFigures figures;
    figures.sent = sent;
    figures.written = written;
    figures.captured = statistic(report, "packets were captured by the application");
    figures.kernelCaptured = statistic(report, "packets were captured by the kernel");
    figures.kernelDropped = statistic(report, "packets were dropped by the kernel");
    // A receiver's line: what the kernel dropped on its sockets.
    if (figures.kernelDropped < 0)
        figures.kernelDropped =
            statistic(report, "datagrams were dropped by the kernel on the receiving sockets");
    figures.driverDropped = statistic(report, "packets were dropped by the driver");
    figures.bufferDropped = statistic(report, "packets were dropped due to buffer overflow");
    figures.processed = statistic(report, "packets were processed");
    return figures;
}

std::string describe(const LoadFigures& figures)
{
    std::ostringstream out;
    out << "sent " << figures.sent << ", captured " << figures.captured << ", written "
        << figures.written << ", dropped due to buffer overflow " << figures.bufferDropped
        << ", processed " << figures.processed;
    if (figures.kernelCaptured >= 0)
        out << "; kernel: captured " << figures.kernelCaptured << ", dropped "
            << figures.kernelDropped << ", driver dropped " << figures.driverDropped;
    return out.str();
}
} // namespace NerlinTest
