#ifndef NERLIN_TEST_SUPPORT_HPP
#define NERLIN_TEST_SUPPORT_HPP

// Helpers shared by the test programs: temporary directories, capture files
// written and read through libpcap, network namespaces made by the test, and
// child processes.

#include <cstdint>
#include <exception>
#include <sys/socket.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace NerlinTest
{
/// A packet as found in (or destined for) a capture file.
struct Packet
{
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint32_t originalLength = 0; // 0: same as bytes.size()
    std::vector<unsigned char> bytes;
};

/// A temporary directory removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_Path; }
    std::string file(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

/// Writes a classic capture file through libpcap.
void writePcap(const std::string& path, const std::vector<Packet>& packets, int linkType = 1,
               int snapLength = 65535);
/// Reads a capture file through libpcap; fails the test on error.
std::vector<Packet> readPcap(const std::string& path, int* linkType = nullptr);

/// What libpcap reads of a capture file, damaged or not: the packets up to
/// the damage and libpcap's text for it (empty when the file was read to
/// its end). When the file cannot be opened, `opened` is false and `error`
/// is the open's text.
struct PcapReading
{
    bool opened = false;
    std::vector<Packet> packets;
    std::string error;
};
/// `precision` is libpcap's PCAP_TSTAMP_PRECISION_* to read the times in
/// (`Packet::microseconds` then holds nanoseconds for the nanosecond one).
PcapReading readPcapAsFarAsItGoes(const std::string& path, int* linkType = nullptr,
                                  int precision = 0);

/// Deterministic Ethernet frame of `length` bytes (>= 14) numbered `index`.
std::vector<unsigned char> makeFrame(size_t index, size_t length, uint16_t etherType = 0x0800);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

/// A line of the daemon log (/var/log/nerlin) taken apart: a line of a
/// daemon begins with its local time in ISO 8601 with the offset from UTC
/// and "nerlin[PID]: ". `pid` is empty for a line without that prefix (the
/// output of a --post-rotate command, a line of an earlier writer).
struct LogLine
{
    std::string pid;
    std::string text;
};
LogLine splitLogLine(const std::string& line);
/// The log's text with the prefixes of the daemons' lines taken away.
std::string withoutLogPrefixes(const std::string& log);
/// The daemon log at `path`, as withoutLogPrefixes gives it.
std::string readDaemonLog(const std::string& path);

bool isRoot();

/// Pages of [data, data + size) that are in RAM now (mincore).
size_t residentPages(const void* data, size_t size);
/// Whether mlock faults memory in: not under the sanitizers, whose mlock
/// does nothing.
bool mlockFaultsIn();
/// Reason to skip a privileged test when not root, empty when root.
#define NERLIN_REQUIRE_ROOT()                                                                     \
    do {                                                                                          \
        if (!::NerlinTest::isRoot())                                                              \
            GTEST_SKIP() << "needs root (network namespaces, raw sockets, TAP devices)";          \
    } while (false)

/// Result of a command or child process.
struct RunResult
{
    int status = -1;      // exit status, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

/// Runs a shell command, capturing its outputs.
RunResult runShell(const std::string& command);
/// Runs the nerlin program with the given arguments (optionally inside a
/// network namespace), standard input from `stdinPath` (or /dev/null).
RunResult runNerlin(const std::vector<std::string>& args, const std::string& netns = "",
                    const std::string& stdinPath = "");
/// Quotes a word for the shell.
std::string shellQuote(const std::string& word);

/// A network namespace made for one test and deleted afterwards. Names are
/// unique per process.
class NetNs
{
public:
    explicit NetNs(const std::string& tag);
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    const std::string& name() const { return m_Name; }
    /// Runs `ip netns exec <ns> sh -c command`; asserts success unless told not to.
    RunResult exec(const std::string& command, bool mustSucceed = true) const;

private:
    std::string m_Name;
};

/// Enters a network namespace on the calling thread for its lifetime (the
/// network namespace is per thread), returning to the previous one after.
class EnterNetNs
{
public:
    explicit EnterNetNs(const NetNs& ns);
    ~EnterNetNs();
    EnterNetNs(const EnterNetNs&) = delete;
    EnterNetNs& operator=(const EnterNetNs&) = delete;

private:
    int m_Previous;
};

/// Runs `work` on a thread that has entered the namespace: descriptors it
/// makes (sockets, capture handles) belong to the namespace for good.
template <typename Work>
void inNetNs(const NetNs& ns, Work work)
{
    std::thread thread([&] {
        EnterNetNs inside(ns);
        work();
    });
    thread.join();
}

/// Writes all of `bytes` to `fd` (a pipe, a FIFO); false when its reader
/// has gone or the write failed.
bool writeAll(int fd, const std::string& bytes);

/// Sends each payload as one UDP datagram to `port` of the namespace's
/// IPv4 loopback; a datagram not sent whole fails the test.
void sendLoopbackDatagrams(const NetNs& ns, uint16_t port,
                           const std::vector<std::vector<unsigned char>>& payloads);

/// Creates a veth pair a<->b inside the namespace, both up, with optional
/// IPv4 addresses (CIDR form, e.g. "10.9.0.1/24").
void makeVethPair(const NetNs& ns, const std::string& a, const std::string& b,
                  const std::string& addressA = "", const std::string& addressB = "");

/// tshark's reading of a capture file: for each frame, field name → value
/// (several occurrences joined with commas, an absent field empty).
/// `options` go before the fields (preferences -o, decode-as -d).
using TsharkFrame = std::map<std::string, std::string>;
std::vector<TsharkFrame> tsharkFields(const std::string& path,
                                      const std::vector<std::string>& fields,
                                      const std::string& options);

/// The socket address of a numeric IPv4 or IPv6 address and a port; its
/// size in `size`. Fails the test on a text that is neither.
sockaddr_storage socketAddress(const std::string& address, uint16_t port, socklen_t& size);

/// The text of an exception after its "path:line: " prefix.
std::string textOf(const std::exception& error);
} // namespace NerlinTest

#endif
