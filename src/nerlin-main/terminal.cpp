/*
 * Puts text on standard error and formats a count of seconds for display.
 */
#include "terminal.hpp"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace Nerlin
{
void writeTerminal(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        // A signal that arrives before a byte was written loses nothing: the same rest is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string clock(uint64_t seconds)
{
    char text[32];
    // 3725 gives "1:02:05" and 125 gives "02:05"; the largest count has 16 digits of hours, which
    // 32 bytes hold.
    if (seconds >= 3600)
        std::snprintf(text, sizeof(text), "%llu:%02u:%02u",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(text, sizeof(text), "%02u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    return text;
}
} // namespace Nerlin
