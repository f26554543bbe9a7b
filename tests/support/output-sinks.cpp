/*
 * Forks a child whose standard output goes to a chosen file and carries its result text back over
 * a pipe, since nothing the child changes in memory reaches the parent. Line splitting and the
 * SIGPIPE guard work independently of it.
 */
#include "output-sinks.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace NerlinTest
{
std::string runWithStdout(const std::string& path, const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0)
        return std::string("child not started: pipe: ") + std::strerror(errno);
    // Nothing buffered in the parent may be written twice.
    std::cout.flush();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return std::string("child not started: fork: ") + std::strerror(errno);
    if (child == 0) {
        close(channel[0]);
        std::string result;
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            result = std::string("child could not redirect: ") + std::strerror(errno);
        } else {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("child exception: ") + e.what();
            }
        }
        size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = write(channel[1], result.data() + done, result.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // No exit handlers: they would flush the child's copy of stdio again.
        _exit(0);
    }
    // The parent's own write end has to go before the read loop: while it is open, read never
    // reports end of file.
    close(channel[1]);
    std::string result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(channel[0], chunk, sizeof(chunk))) > 0)
        result.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    // Waiting comes after the pipe is drained. The other way round, a text larger than the pipe
    // holds would block the child in write and the parent here.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result = "child died (status " + std::to_string(status) + "): " + result;
    return result;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A text "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", because start then equals
        // the text's size and the loop ends.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
// The signal disposition belongs to the whole process, so other threads are affected too, and
// nested guards must end in reverse order.
IgnoreSigpipe::IgnoreSigpipe() : m_Previous{}
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &m_Previous);
}

IgnoreSigpipe::~IgnoreSigpipe()
{
    sigaction(SIGPIPE, &m_Previous, nullptr);
}
} // namespace NerlinTest
