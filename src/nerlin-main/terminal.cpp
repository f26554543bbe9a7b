#include "terminal.hpp"

#include <cerrno>

#include <unistd.h>

namespace Nerlin
{
void writeTerminal(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
} // namespace Nerlin
