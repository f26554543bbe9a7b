// --top through the program in a real terminal, a tmux pane: a receiver in
// a namespace of the test fed by three mirror sessions at steady rates, one
// of them ERSPAN II with gaps in its sequence numbers. The rows come in rate
// order with the rates sent, the losing session shows its loss, a resize is
// followed, and however the run ends (Ctrl-C, SIGTERM, the end of a file, a
// failure) the terminal is given back as it was, with the final statistics
// below. Where --top cannot be drawn it is refused.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
/// A tmux server of its own (its socket named after the process), with one
/// detached session whose pane runs `command` and then says how it ended.
/// Everything goes with the server when the object goes.
class TmuxPane
{
public:
    TmuxPane(const std::string& command, unsigned width, unsigned height)
        : m_Socket("nerlin-top-" + std::to_string(getpid()) + "-" + std::to_string(++s_Count))
    {
        // Ctrl-C reaches the shell too: it stays to say how the program ended.
        const std::string script =
            "trap : INT; " + command + "; echo \"nerlin exited $?\"; sleep 300";
        const RunResult started =
            tmux("new-session -d -s top -x " + std::to_string(width) + " -y " +
                 std::to_string(height) + " " + shellQuote("sh -c " + shellQuote(script)));
        EXPECT_EQ(started.status, 0) << started.err;
    }
    ~TmuxPane() { tmux("kill-server"); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    /// The pane's text; with `escapes`, with the sequences of its
    /// attributes.
    std::string screen(bool escapes = false) const
    {
        return tmux(std::string("capture-pane -p -J -t top") + (escapes ? " -e" : "")).out;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> lines;
        std::istringstream text(screen());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    /// A tmux format of the pane ("#{alternate_on}").
    std::string format(const std::string& text) const
    {
        std::string out = tmux("display-message -p -t top " + shellQuote(text)).out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void keys(const std::string& keys) const { tmux("send-keys -t top " + keys); }
    void resize(unsigned width, unsigned height) const
    {
        const RunResult resized = tmux("resize-window -t top -x " + std::to_string(width) +
                                       " -y " + std::to_string(height));
        EXPECT_EQ(resized.status, 0) << resized.err;
    }
    /// Waits (bounded) for the end of the command; its exit status, or -1.
    int waitForExit(double seconds = 60) const
    {
        int status = -1;
        waitFor(
            [&] {
                const std::string text = screen();
                const size_t at = text.rfind("nerlin exited ");
                if (at == std::string::npos)
                    return false;
                status = std::atoi(text.c_str() + at + 14);
                return true;
            },
            seconds);
        return status;
    }

private:
    RunResult tmux(const std::string& arguments) const
    {
        return runShell("tmux -f /dev/null -L " + m_Socket + " " + arguments);
    }

    static int s_Count;
    std::string m_Socket;
};
int TmuxPane::s_Count = 0;

/// The terminal is as it was before the view: the alternate screen left,
/// the cursor shown, no sequence or part of the view left on the screen.
void expectTerminalGivenBack(const TmuxPane& pane)
{
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
    const std::string text = pane.screen(true);
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_EQ(text.find("[?"), std::string::npos) << text;
    EXPECT_EQ(text.find("packets/s"), std::string::npos) << text;
}

/// The view's rows as drawn: for each, its cells by the heads above them.
struct ViewRow
{
    std::string session, source, id;
    std::map<std::string, std::string> cells;
    double number(const std::string& head) const
    {
        const auto found = cells.find(head);
        return found == cells.end() ? NAN : std::atof(found->second.c_str());
    }
};

std::vector<ViewRow> viewRows(const std::vector<std::string>& lines)
{
    std::vector<ViewRow> rows;
    size_t heads = 0;
    while (heads < lines.size() && lines[heads].compare(0, 8, "session ") != 0)
        ++heads;
    if (heads == lines.size())
        return rows;
    // Each head's end: the cells of the numbers are right-aligned under it.
    std::vector<std::pair<std::string, size_t>> ends;
    std::istringstream words(lines[heads]);
    size_t from = 0;
    for (std::string word; words >> word;) {
        if (word == "s" && !ends.empty() && ends.back().first == "idle") {
            ends.back() = {"idle s", ends.back().second + 2};
            continue;
        }
        from = lines[heads].find(word, from) + word.size();
        ends.push_back({word, from});
    }
    for (size_t i = heads + 1; i < lines.size() && !lines[i].empty(); ++i) {
        ViewRow row;
        std::istringstream first(lines[i]);
        first >> row.session >> row.source;
        for (size_t c = 2; c < ends.size(); ++c) {
            std::istringstream upTo(lines[i].substr(0, ends[c].second));
            std::string cell, last;
            while (upTo >> cell)
                last = cell;
            row.cells[ends[c].first] = last;
        }
        row.id = row.cells["id"];
        rows.push_back(row);
    }
    return rows;
}

bool within(double measured, double expected, double part)
{
    return std::fabs(measured - expected) <= part * expected;
}

/// Sends `payload(n)` for n = 0, 1, ... to `port` (0: GRE through a raw
/// socket) of 127.0.0.1 from `from`, `rate` a second, paced against the
/// clock from the start (a late packet is sent at once, so the rate holds),
/// until stopped or `seconds` have passed; on a thread inside `ns`.
class PacedSender
{
public:
    PacedSender(const NetNs& ns, const char* from, uint16_t port, double rate,
                std::function<FrameBytes(uint32_t)> payload, double seconds = 90)
        : m_Thread([=, &ns] {
              EnterNetNs inside(ns);
              const int fd = port != 0 ? ::socket(AF_INET, SOCK_DGRAM, 0)
                                       : ::socket(AF_INET, SOCK_RAW, IPPROTO_GRE);
              if (fd < 0)
                  return;
              socklen_t size = 0;
              const sockaddr_storage source = socketAddress(from, 0, size);
              ::bind(fd, reinterpret_cast<const sockaddr*>(&source), size);
              const sockaddr_storage to = socketAddress("127.0.0.1", port, size);
              const auto start = std::chrono::steady_clock::now();
              const auto end = start + std::chrono::duration<double>(seconds);
              for (uint32_t n = 0; !m_Stop.load(); ++n) {
                  const auto due =
                      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(n / rate));
                  if (due > end)
                      break;
                  std::this_thread::sleep_until(due);
                  const FrameBytes bytes = payload(n);
                  ::sendto(fd, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), size);
              }
              ::close(fd);
          })
    {
    }
    ~PacedSender()
    {
        m_Stop = true;
        m_Thread.join();
    }
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

FrameBytes vxlanPayload(uint32_t vni, uint32_t n)
{
    VXLANLayout layout;
    layout.vni = vni;
    return buildVXLANPayload(layout, makeFrame(n, 100));
}

/// ERSPAN II of session 77 that loses every fourth number: a third of
/// what arrives is lost again.
FrameBytes lossyERSPAN(uint32_t n)
{
    ERSPANLayout layout;
    layout.session = 77;
    layout.sequence = n / 3 * 4 + n % 3;
    return buildGRE(greOf(layout), buildERSPANPayload(layout, makeFrame(n, 100)));
}

std::string nerlinCommand(const NetNs* ns, const std::vector<std::string>& args)
{
    std::string command = ns ? "ip netns exec " + ns->name() + " " : std::string();
    command += shellQuote(NERLIN_EXECUTABLE);
    for (const std::string& arg : args)
        command += " " + shellQuote(arg);
    return command;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}
} // namespace

/// The receiver with one ring, or with two (whose sessions the view merges).
struct Receiver
{
    const char* name;
    std::vector<std::string> args;
};

class CliTopReceiver : public ::testing::TestWithParam<Receiver>
{
};

TEST_P(CliTopReceiver, ShowsTheSessionsByRateWithTheirLossFollowsAResizeAndGivesTheTerminalBack)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clitop");
    NetNsProcessReaper reaper(ns);
    ns.exec("ip link set lo up && ip addr add 127.0.0.2/8 dev lo && "
            "ip addr add 127.0.0.3/8 dev lo");
    std::vector<std::string> args = {"--listen", "vxlan,erspan", "-D", "--sessions", "--top",
                                     "--disable-memory-locking"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    TmuxPane pane(nerlinCommand(&ns, args), 160, 30);
    // The view is up: the heads are drawn.
    ASSERT_TRUE(waitFor([&] { return pane.screen().find("packets/s") != std::string::npos; }))
        << pane.screen();

    struct Sent
    {
        const char* session;
        const char* source;
        const char* id;
        double rate;
    };
    const Sent sent[] = {
        {"vxlan", "127.0.0.2", "5", 1200},
        {"vxlan", "127.0.0.3", "9", 500},
        {"erspan2", "127.0.0.1", "77", 200},
    };
    PacedSender fast(ns, "127.0.0.2", 4789, sent[0].rate,
                     [](uint32_t n) { return vxlanPayload(5, n); });
    PacedSender middle(ns, "127.0.0.3", 4789, sent[1].rate,
                       [](uint32_t n) { return vxlanPayload(9, n); });
    PacedSender lossy(ns, "127.0.0.1", 0, sent[2].rate, lossyERSPAN);

    // A measurement: wait for a redraw that shows every rate within 10 % of
    // what is sent, in rate order, and the ERSPAN session losing a third of
    // what arrives.
    std::string last;
    const bool measured = waitFor(
        [&] {
            const std::vector<std::string> lines = pane.lines();
            last = joined(lines);
            const std::vector<ViewRow> rows = viewRows(lines);
            if (rows.size() != 3)
                return false;
            for (size_t i = 0; i < 3; ++i) {
                if (rows[i].session != sent[i].session || rows[i].source != sent[i].source ||
                    rows[i].id != sent[i].id || !within(rows[i].number("packets/s"), sent[i].rate, 0.1))
                    return false;
            }
            return rows[0].cells.at("lost") == "-" && rows[1].cells.at("lost") == "-" &&
                   within(rows[2].number("lost/s"), sent[2].rate / 3, 0.1) &&
                   rows[2].number("lost") > 0;
        },
        60);
    EXPECT_TRUE(measured) << last;

    // Narrow and short: fewer columns, the fastest session and the other
    // two summed.
    pane.resize(72, 4);
    const bool followed = waitFor(
        [&] {
            const std::vector<std::string> lines = pane.lines();
            last = joined(lines);
            const std::vector<ViewRow> rows = viewRows(lines);
            return lines.size() <= 4 && rows.size() == 2 && rows[0].id == "5" &&
                   rows[1].session == "other" && rows[1].source == "2" &&
                   last.find("repeated") == std::string::npos &&
                   within(rows[1].number("packets/s"), sent[1].rate + sent[2].rate, 0.1);
        },
        60);
    EXPECT_TRUE(followed) << last;

    pane.resize(160, 40);
    pane.keys("C-c");
    ASSERT_EQ(pane.waitForExit(), 0) << pane.screen();
    expectTerminalGivenBack(pane);
    const std::string text = pane.screen();
    EXPECT_GT(statistic(text, "packets were captured by the application"), 0) << text;
    // The session table below the statistics, as without the view.
    bool table = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words.size() == 8 && words[0] == "erspan2") {
            table = true;
            EXPECT_GT(std::stol(words[5]), 0) << line;
        }
    }
    EXPECT_TRUE(table) << text;
}

INSTANTIATE_TEST_SUITE_P(Rings, CliTopReceiver,
                         ::testing::Values(Receiver{"OneRing", {}},
                                           Receiver{"TwoRings", {"--receive-threads", "2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliTop, EveryWayOutGivesTheTerminalBack)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    // A file cut inside its last record: the capture fails at the end.
    const std::string sample = std::string(NERLIN_SOURCE_DIR) + "/samples/erspan-ipv4.pcap";
    const std::string cut = dir.file("cut.pcap");
    {
        std::ifstream in(sample, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 100u);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    }
    struct Case
    {
        const char* title;
        std::vector<std::string> args;
        bool listens;
        int signal; // sent once the view is up; 0: none
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {"the end of the input", {"-r", sample, "--erspan", "-D", "--top"}, false, 0, 0,
         "packets were captured by the application"},
        {"a failure of the capture", {"-r", cut, "--erspan", "-D", "--top"}, false, 0, 1,
         "nerlin:"},
        {"SIGTERM", {"--listen", "vxlan", "-D", "--top", "--disable-memory-locking"}, true,
         SIGTERM, 0, "packets were captured by the application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NetNs ns("clitopend");
        NetNsProcessReaper reaper(ns);
        ns.exec("ip link set lo up");
        TmuxPane pane(nerlinCommand(c.listens ? &ns : nullptr, c.args), 160, 30);
        if (c.signal) {
            ASSERT_TRUE(waitFor([&] { return pane.screen().find("packets/s") != std::string::npos; }))
                << pane.screen();
            const int pid = onlyProcessIn(ns);
            ASSERT_GT(pid, 0);
            ::kill(pid, c.signal);
        }
        EXPECT_EQ(pane.waitForExit(), c.status) << pane.screen();
        expectTerminalGivenBack(pane);
        EXPECT_NE(pane.screen().find(c.shown), std::string::npos) << pane.screen();
    }
}

TEST(CliTop, IsRefusedWhereItCannotBeDrawn)
{
    const std::string sample = std::string(NERLIN_SOURCE_DIR) + "/samples/erspan-ipv4.pcap";
    // Standard error a file: nothing to draw on.
    const RunResult file = runNerlin({"-r", sample, "--erspan", "-D", "--top"});
    EXPECT_EQ(file.status, 1);
    EXPECT_NE(file.err.find("--top needs a terminal on standard error"), std::string::npos)
        << file.err;

    struct Case
    {
        const char* title;
        std::string environment;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"a daemon", "", {"-r", sample, "--erspan", "-D", "--top", "-d"},
         "--top cannot be combined with -d: a daemon has no terminal"},
        {"a terminal without cursor movement", "TERM=dumb ", {"-r", sample, "--erspan", "-D", "--top"},
         "--top needs a terminal that can move its cursor (TERM is dumb)"},
        {"the summaries on the same terminal", "", {"-r", sample, "--erspan", "--top"},
         "--top cannot share the terminal with the packets written to standard output: choose "
         "-w FILE, -o FILE or -D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TmuxPane pane(c.environment + nerlinCommand(nullptr, c.args), 200, 20);
        EXPECT_EQ(pane.waitForExit(), 1) << pane.screen();
        EXPECT_NE(pane.screen().find(c.message), std::string::npos) << pane.screen();
        expectTerminalGivenBack(pane);
    }
}
