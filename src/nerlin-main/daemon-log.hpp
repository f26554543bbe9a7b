#ifndef NERLIN_DAEMON_LOG_HPP
#define NERLIN_DAEMON_LOG_HPP

// The lines a daemon writes to its log (/var/log/nerlin, which every
// daemon shares): each begins with the local time in ISO 8601, with its
// offset from UTC, and "nerlin[PID]: ".

#include <mutex>
#include <streambuf>
#include <string>

namespace Nerlin
{
/// Writes all of `text` to `fd`, again after a signal; false when the
/// descriptor refuses (the reader has gone: SIGPIPE is ignored).
bool writeAll(int fd, const std::string& text);

/// "2027-01-04T13:24:13+01:00 nerlin[1234]: " for now and this process.
std::string logLinePrefix();

/// `text` with logLinePrefix in front of each of its lines; a last line
/// without its newline is prefixed too.
std::string prefixLogLines(const std::string& text);

/// The buffer of a standard stream in a daemon: whole lines go to the
/// descriptor prefixed, each call's lines with one write, so that they are
/// not split by what other threads write. A line still without its newline
/// waits for it. Any thread, several at once.
class LogLineBuffer : public std::streambuf
{
public:
    explicit LogLineBuffer(int fd) : m_Fd(fd) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int_type overflow(int_type c) override;

private:
    /// Under m_Lock: writes the whole lines of m_Pending; false when the
    /// descriptor refuses them.
    bool writeLines();

    const int m_Fd;
    std::mutex m_Lock;
    std::string m_Pending;
};

/// Makes std::cout and std::cerr write to descriptors 1 and 2 through a
/// LogLineBuffer each, from now until the process ends; what they held is
/// flushed first.
void prefixStandardStreams();
} // namespace Nerlin

#endif
