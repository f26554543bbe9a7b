/*
 * Most outside work goes through runShell, which sends the outputs of a command to files in a
 * TempDir and returns them with its exit status; runNerlin, NetNs::exec and tsharkFields build
 * their command lines on top of it. TempDir, NetNs and EnterNetNs undo in their destructors what
 * their constructors set up, so the scope of the object decides how long the directory, the
 * namespace or the thread's stay in it lasts. A NetNs has to exist while others enter it, since it
 * is found by name. Setup that fails in a constructor throws, while many of the other helpers
 * record a gtest failure and go on.
 */
#include "test-support.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace NerlinTest
{
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nerlin-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_Path = buffer.data();
}

TempDir::~TempDir()
{
    std::string command = "rm -rf " + shellQuote(m_Path);
    // Only reported, since an exception leaving a destructor would end the program.
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", m_Path.c_str());
}

void writePcap(const std::string& path, const std::vector<Packet>& packets, int linkType,
               int snapLength)
{
    // A handle without a device, needed only to give the dump file its link type and snapshot
    // length.
    pcap_t* dead = pcap_open_dead(linkType, snapLength);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const Packet& packet : packets) {
        pcap_pkthdr header{};
        header.ts.tv_sec = packet.seconds;
        header.ts.tv_usec = packet.microseconds;
        header.caplen = static_cast<bpf_u_int32>(packet.bytes.size());
        // 64 bytes with an originalLength of 1500 are written as a packet cut by the capture:
        // caplen 64, len 1500.
        header.len = packet.originalLength ? packet.originalLength
                                           : static_cast<bpf_u_int32>(packet.bytes.size());
        // pcap_dump has the signature of a pcap_loop callback, hence the dumper passed as a u_char
        // pointer.
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

PcapReading readPcapAsFarAsItGoes(const std::string& path, int* linkType, int precision)
{
    PcapReading reading;
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline_with_tstamp_precision(path.c_str(),
                                                             static_cast<u_int>(precision), error);
    if (!handle) {
        reading.error = error;
        return reading;
    }
    reading.opened = true;
    if (linkType)
        *linkType = pcap_datalink(handle);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result;
    // The result is 1 for each packet, PCAP_ERROR_BREAK at the end of the file and another value
    // on damage, which is how the test after the loop tells the two endings apart.
    while ((result = pcap_next_ex(handle, &header, &data)) == 1) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(header->ts.tv_sec);
        packet.microseconds = static_cast<uint32_t>(header->ts.tv_usec);
        packet.originalLength = header->len;
        // Copied, as libpcap may reuse its buffer on the next read.
        packet.bytes.assign(data, data + header->caplen);
        reading.packets.push_back(std::move(packet));
    }
    if (result != PCAP_ERROR_BREAK)
        reading.error = pcap_geterr(handle);
    pcap_close(handle);
    return reading;
}

std::vector<Packet> readPcap(const std::string& path, int* linkType)
{
    PcapReading reading = readPcapAsFarAsItGoes(path, linkType);
    // Does not stop the function: the packets in front of the damage are still returned.
    EXPECT_TRUE(reading.opened && reading.error.empty()) << path << ": " << reading.error;
    return std::move(reading.packets);
}

std::vector<unsigned char> makeFrame(size_t index, size_t length, uint16_t etherType)
{
    // Shorter lengths are raised to 14, the size of the Ethernet header written below.
    std::vector<unsigned char> frame(length < 14 ? 14 : length);
    const unsigned char dst[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    const unsigned char src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(frame.data(), dst, 6);
    std::memcpy(frame.data() + 6, src, 6);
    frame[12] = static_cast<unsigned char>(etherType >> 8);
    frame[13] = static_cast<unsigned char>(etherType);
    // The filling depends on index and position alone: index 1 at position 20 gives 131 + 140 =
    // 271, kept as 15.
    for (size_t i = 14; i < frame.size(); ++i)
        frame[i] = static_cast<unsigned char>((index * 131 + i * 7) & 0xFF);
    if (frame.size() >= 18) { // the index, readable back from the payload
        frame[14] = static_cast<unsigned char>(index >> 24);
        frame[15] = static_cast<unsigned char>(index >> 16);
        frame[16] = static_cast<unsigned char>(index >> 8);
        frame[17] = static_cast<unsigned char>(index);
    }
    return frame;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

LogLine splitLogLine(const std::string& line)
{
    // Static, so that the expression is compiled once and not for every line of a log.
    static const std::regex prefix(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} "
        "nerlin\\[([0-9]+)\\]: ");
    std::smatch match;
    if (!std::regex_search(line, match, prefix))
        return LogLine{"", line};
    // The match starts at the beginning of the line, so its length is where the text begins. A
    // newline at the end of `line` stays in the text.
    return LogLine{match[1].str(), line.substr(static_cast<size_t>(match.length(0)))};
}

std::string withoutLogPrefixes(const std::string& log)
{
    std::string text;
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        // One past the newline, which keeps it with its line; a last line without one runs to the
        // end of the log.
        end = end == std::string::npos ? log.size() : end + 1;
        text += splitLogLine(log.substr(start, end - start)).text;
        start = end;
    }
    return text;
}

std::string readDaemonLog(const std::string& path)
{
    return withoutLogPrefixes(readFile(path));
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool isRoot()
{
    return geteuid() == 0;
}

size_t residentPages(const void* data, size_t size)
{
    const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore wants a start on a page boundary. Pages touched only in part count too: with pages
    // of 4096, 200 bytes at address 4000 give begin 0, end 4200 and two pages.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / pageSize * pageSize;
    const uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
    std::vector<unsigned char> pages((end - begin + pageSize - 1) / pageSize);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0)
        throw std::runtime_error(std::string("mincore failed: ") + std::strerror(errno));
    size_t resident = 0;
    for (unsigned char page : pages)
        resident += page & 1;
    return resident;
}

bool mlockFaultsIn()
{
    const size_t size = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* probe =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    // Nothing has touched the new mapping, so both pages can be expected in RAM only if mlock
    // brought them there. An mlock refused, for example by a resource limit, also gives false.
    const bool faultsIn = mlock(probe, size) == 0 && residentPages(probe, size) == 2;
    munmap(probe, size);
    return faultsIn;
}

// A single quote cannot stand inside single quotes, so each one closes the quotes, adds an escaped
// quote and opens them again: it's becomes 'it'\''s'. An empty word becomes '' and remains an
// argument.
std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

RunResult runShell(const std::string& command)
{
    // Lives until the return, so both files are read before the directory is removed.
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    // The parentheses make the redirections hold for the whole command, also when it is a list or
    // a pipeline.
    const std::string full = "( " + command + " ) >" + shellQuote(out) + " 2>" + shellQuote(err);
    RunResult result;
    const int status = std::system(full.c_str());
    // -1 means that system itself failed. A signal is given as 128 plus its number, as shells do:
    // 139 for signal 11.
    if (status == -1)
        result.status = -1;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

// Every argument is quoted on its own, so spaces and shell characters reach the program unchanged.
// A run that exceeds the limit gets SIGTERM, then SIGKILL 5 seconds later if it is still there;
// timeout reports 124 when SIGTERM was enough.
RunResult runNerlin(const std::vector<std::string>& args, const std::string& netns,
                    const std::string& stdinPath)
{
    std::string command;
    if (!netns.empty())
        command = "ip netns exec " + shellQuote(netns) + " ";
    command += shellQuote(NERLIN_EXECUTABLE);
    for (const std::string& arg : args)
        command += " " + shellQuote(arg);
    command += " <" + shellQuote(stdinPath.empty() ? "/dev/null" : stdinPath);
    // Bound every run: a hung program fails the test instead of the suite.
    return runShell("timeout -k 5 120 " + command);
}

namespace
{
// Atomic, so that namespaces made on several threads get different names; the process ID in the
// name separates test programs running side by side.
std::atomic<int> s_NetNsCounter{0};
}

NetNs::NetNs(const std::string& tag)
{
    m_Name = "nerlin-" + tag + "-" + std::to_string(getpid()) + "-" +
             std::to_string(s_NetNsCounter.fetch_add(1));
    RunResult result = runShell("ip netns add " + shellQuote(m_Name));
    if (result.status != 0)
        throw std::runtime_error("ip netns add failed: " + result.err);
    // The loopback of a new namespace is down, and sendLoopbackDatagrams depends on it being up.
    exec("ip link set lo up");
}

NetNs::~NetNs()
{
    runShell("ip netns delete " + shellQuote(m_Name));
}

RunResult NetNs::exec(const std::string& command, bool mustSucceed) const
{
    // Quoted once more for the outer shell, so that pipes and && in `command` are handled by the
    // inner sh and all its parts run in the namespace.
    RunResult result =
        runShell("ip netns exec " + shellQuote(m_Name) + " sh -c " + shellQuote(command));
    if (mustSucceed) {
        EXPECT_EQ(result.status, 0) << command << ": " << result.err;
    }
    return result;
}

// The previous namespace is opened in the initializer, before setns, because afterwards the same
// path would lead to the new one.
EnterNetNs::EnterNetNs(const NetNs& ns) : m_Previous(open("/proc/thread-self/ns/net", O_RDONLY))
{
    const std::string path = "/var/run/netns/" + ns.name();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        throw std::runtime_error("could not enter network namespace " + ns.name() + ": " +
                                 std::strerror(errno));
    close(fd);
}

EnterNetNs::~EnterNetNs()
{
    if (m_Previous >= 0) {
        if (setns(m_Previous, CLONE_NEWNET) != 0)
            std::abort(); // a thread left in a test namespace would poison later tests
        close(m_Previous);
    }
}

// write may take only a part, so the loop goes on from `done`, and a call interrupted by a signal
// is repeated. For a pipe whose reader has gone, false is returned only if SIGPIPE does not end
// the process first.
bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void sendLoopbackDatagrams(const NetNs& ns, uint16_t port,
                           const std::vector<std::vector<unsigned char>>& payloads)
{
    // The socket is made on the thread that entered the namespace and so belongs to it. inNetNs
    // joins that thread before returning, which keeps the captured references valid and leaves the
    // caller's own namespace alone.
    inNetNs(ns, [&] {
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const std::vector<unsigned char>& payload : payloads)
            EXPECT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                             reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(payload.size()));
        close(sender);
    });
}

// Both ends stay in the same namespace. The sysctl call may fail without failing the test, as a
// kernel without IPv6 lacks these settings.
void makeVethPair(const NetNs& ns, const std::string& a, const std::string& b,
                  const std::string& addressA, const std::string& addressB)
{
    ns.exec("ip link add " + a + " type veth peer name " + b);
    ns.exec("ip link set " + a + " up && ip link set " + b + " up");
    // No IPv6 autoconfiguration chatter on the test links.
    ns.exec("sysctl -qw net.ipv6.conf." + a + ".disable_ipv6=1 net.ipv6.conf." + b +
                ".disable_ipv6=1",
            false);
    if (!addressA.empty())
        ns.exec("ip addr add " + addressA + " dev " + a);
    if (!addressB.empty())
        ns.exec("ip addr add " + addressB + " dev " + b);
}
std::string textOf(const std::exception& error)
{
    const std::string message = error.what();
    // Cuts at the first colon followed by a space: "a.cpp:12: bad value: 3" gives "bad value: 3".
    // A message without the prefix must not contain such a colon, or its beginning is lost.
    const size_t colon = message.find(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}
std::vector<TsharkFrame> tsharkFields(const std::string& path,
                                      const std::vector<std::string>& fields,
                                      const std::string& options)
{
    // `options` is inserted unquoted so that it can hold several words. Tabs separate the fields,
    // and commas join the occurrences within one field.
    std::string command = "tshark -n -r " + shellQuote(path) + " " + options +
                          " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string& field : fields)
        command += " -e " + field;
    const RunResult result = runShell("timeout -k 5 60 " + command);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<TsharkFrame> frames;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        TsharkFrame frame;
        std::istringstream values(line);
        // Values are matched to fields by order. frame[field] creates the entry even when the line
        // has run out, so a missing field is present and empty.
        for (const std::string& field : fields)
            std::getline(values, frame[field], '\t');
        frames.push_back(frame);
    }
    return frames;
}
sockaddr_storage socketAddress(const std::string& address, uint16_t port, socklen_t& size)
{
    sockaddr_storage storage{};
    // Both references view the same storage; the family that is set tells which of them holds.
    sockaddr_in& in = reinterpret_cast<sockaddr_in&>(storage);
    sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // The size of the address type in use, not of the whole storage, as socket calls expect
        // the length that belongs to the family.
        size = sizeof(in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        size = sizeof(in6);
    } else {
        ADD_FAILURE() << "not a numeric address: " << address;
        size = 0;
    }
    return storage;
}
} // namespace NerlinTest
