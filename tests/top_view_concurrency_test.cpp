// The view of --top on the service's threads: its redraws, another writer
// of standard error under the terminal lock, a warning written to std::cerr
// meanwhile and a restore from a thread of its own meet without a race; the
// warning is shown at the view's foot and written out below the screen
// given back, nothing more is drawn after the restore, and the stopped view
// leaves the service without work. Standard error is a file
// of the test meanwhile, which says what reached the terminal.

#include "cli-process.hpp"
#include "test-support.hpp"
#include "top-view.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Nerlin;
using namespace NerlinTest;

namespace
{
/// Descriptor 2 is `path` for the object's life; what TSan or a failure
/// wrote there meanwhile is copied to the real standard error afterwards,
/// the control sequences shown as text.
class StandardErrorToFile
{
public:
    explicit StandardErrorToFile(const std::string& path) : m_Path(path)
    {
        m_Saved = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorToFile()
    {
        ::dup2(m_Saved, STDERR_FILENO);
        ::close(m_Saved);
        std::string text = contents();
        for (char& c : text)
            if (c == '\033')
                c = '^';
        if (text.find("WARNING") != std::string::npos || text.find("ERROR") != std::string::npos)
            std::cerr << text << std::flush;
    }
    std::string contents() const
    {
        std::ifstream in(m_Path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string m_Path;
    int m_Saved = -1;
};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

TEST(TopViewConcurrency, RedrawsOtherWritersAndARestoreMeetWithoutARace)
{
    TempDir dir;
    StandardErrorToFile terminal(dir.file("terminal"));
    boost::asio::io_service service;
    auto work = std::make_unique<boost::asio::io_service::work>(service);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&service] { service.run(); });

    std::mutex terminalLock;
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> packets{0};
    const auto started = std::chrono::steady_clock::now();
    TopView view(
        service,
        [&] {
            ++samples;
            TopSample sample;
            sample.elapsed = std::chrono::steady_clock::now() - started;
            sample.totals.captured = packets.load();
            SessionLine line;
            line.key.family = 4;
            line.key.kind = SessionKey::Kind::VXLAN;
            line.key.id = 5;
            line.counts.packets = packets.load();
            sample.sessions.push_back(line);
            return sample;
        },
        terminalLock);
    view.keepMessages();
    view.start();

    // The capture counting, and another writer of the terminal (SIGUSR1's
    // lines) taking its lock, while the redraws go on.
    std::atomic<bool> done{false};
    std::thread counting([&] {
        while (!done)
            packets.fetch_add(1, std::memory_order_relaxed);
    });
    std::thread writer([&] {
        while (!done) {
            std::lock_guard<std::mutex> lock(terminalLock);
            if (::write(STDERR_FILENO, "", 0) < 0)
                break;
        }
    });
    const std::string warning = "nerlin: warning: could not write 3 packets to mirror0";
    std::thread warner([&] { std::cerr << (warning + "\n") << std::flush; });
    warner.join();
    EXPECT_TRUE(waitFor(
        [&] { return samples.load() >= 3 && terminal.contents().find(warning) != std::string::npos; },
        30));
    // Restored from a thread of its own, beside a stop from another.
    std::thread restoring([&] { view.restore(); });
    std::thread stopping([&] { view.stop(); });
    restoring.join();
    stopping.join();
    done = true;
    counting.join();
    writer.join();

    // Nothing keeps the service busy any more: every thread leaves it.
    work.reset();
    for (std::thread& thread : threads)
        thread.join();
    view.restore();
    view.releaseMessages();

    const std::string text = terminal.contents();
    EXPECT_EQ(text.compare(0, 8, "\033[?1049h"), 0);
    EXPECT_GE(occurrences(text, "vxlan"), 3u);
    // Given back once, and nothing drawn after it: only the warning, once
    // more, below.
    EXPECT_EQ(occurrences(text, "\033[?1049l"), 1u);
    const std::string end = "\033[?25h\033[?1049l" + warning + "\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    EXPECT_GE(occurrences(text, warning), 2u);
}
