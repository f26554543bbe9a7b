#ifndef NERLIN_PID_FILE_HPP
#define NERLIN_PID_FILE_HPP

// The file of --pid-file: held (locked) from before the first output is
// opened until the run ends, however it ends.

#include "privileges.hpp"

#include <nerlin/held-file.hpp>

#include <string>

namespace Nerlin
{
class PidFile
{
public:
    PidFile() = default;
    /// Removes the file if it still names this run; warns when it cannot.
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    /// Creates `path` (or takes over a stale one) with this process's id;
    /// throws Exception "PATH is held by nerlin PID" when another run holds
    /// it, and when it cannot be written.
    void take(const std::string& path);
    /// A daemon's own id, after its forks.
    void rewrite();
    /// Before the drop of -Z: the file is given to `user` where `user` may
    /// remove it from its directory; elsewhere a warning says now that it
    /// will be emptied instead of removed.
    void arrangeRemovalBy(const UnprivilegedUser& user);

private:
    HeldFile m_File;
};
} // namespace Nerlin

#endif
