/*
 * Turns what is streamed to standard output and error into log lines carrying time and process id.
 * Neither buffer sets a put area, so text arrives through xsputn or overflow, gathers in m_Pending
 * under the lock, and leaves through writeLines, prefixLogLines and writeAll once a newline
 * completes it.
 */
#include "daemon-log.hpp"

#include <cerrno>
#include <ctime>
#include <iostream>

#include <unistd.h>

namespace Nerlin
{
bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as refusal too; retrying it could loop forever.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string logLinePrefix()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    char text[64] = "";
    if (::localtime_r(&now, &local)) {
        // %z gives +0100; the extended form of the date wants +01:00.
        size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
        // With +0100 the last two digits move one place right and the colon takes the gap.
        if (length >= 5) {
            text[length + 1] = '\0';
            text[length] = text[length - 1];
            text[length - 1] = text[length - 2];
            text[length - 2] = ':';
        }
    }
    return std::string(text) + " nerlin[" + std::to_string(::getpid()) + "]: ";
}

std::string prefixLogLines(const std::string& text)
{
    // Taken once, so all lines of one call carry the same time.
    const std::string prefix = logLinePrefix();
    std::string lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines += prefix;
        lines.append(text, start, end - start);
        start = end;
    }
    if (!lines.empty() && lines.back() != '\n')
        lines += '\n';
    return lines;
}

std::streamsize LogLineBuffer::xsputn(const char* text, std::streamsize size)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Pending.append(text, static_cast<size_t>(size));
    return writeLines() ? size : 0;
}

LogLineBuffer::int_type LogLineBuffer::overflow(int_type c)
{
    // No character to store: success is reported and an unfinished line stays pending.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Pending += traits_type::to_char_type(c);
    return writeLines() ? c : traits_type::eof();
}

bool LogLineBuffer::writeLines()
{
    // From "a\nb\nc" the first two lines go out and "c" stays.
    const size_t end = m_Pending.rfind('\n');
    if (end == std::string::npos)
        return true;
    const std::string lines = prefixLogLines(m_Pending.substr(0, end + 1));
    // Removed before the write, so refused lines are not tried again.
    m_Pending.erase(0, end + 1);
    return writeAll(m_Fd, lines);
}

void prefixStandardStreams()
{
    // Replacing a stream's buffer does not flush the old one.
    std::cout.flush();
    std::cerr.flush();
    // Never destroyed: the streams use them up to the end of the process,
    // after every destructor that might still write a line.
    std::cout.rdbuf(new LogLineBuffer(STDOUT_FILENO));
    std::cerr.rdbuf(new LogLineBuffer(STDERR_FILENO));
}
} // namespace Nerlin
