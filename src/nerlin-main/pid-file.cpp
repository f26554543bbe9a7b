/*
 * Keeps a process id file through a HeldFile, adding the messages and the change of owner. take
 * comes first; without a held file, arrangeRemovalBy and the destructor do nothing.
 */
#include "pid-file.hpp"

#include <nerlin/exception.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace Nerlin
{
namespace
{
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/run/a.pid" gives "/run"; for "/a.pid" the cut would leave an empty string, so the root is
    // named outright.
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

PidFile::~PidFile()
{
    if (!m_File.held())
        return;
    const std::string path = m_File.path();
    if (!m_File.release()) {
        // Saved at once, since building and printing the message may change errno.
        const int error = errno;
        // One write: the line is not split by what other threads print.
        std::cerr << ("nerlin: warning: could not remove the pid file " + path + ": " +
                      std::strerror(error) + " (it is left empty)\n")
                  << std::flush;
    }
}

void PidFile::take(const std::string& path)
{
    // A positive result is the holder's process id, a negative one means a holder whose id is not
    // known, and 0 lets the run go on.
    const pid_t other = m_File.take(path, "could not write the pid file " + path);
    if (other > 0)
        NERLIN_THROW(path << " is held by nerlin " << other);
    if (other < 0)
        NERLIN_THROW(path << " is held by another nerlin");
}

void PidFile::rewrite()
{
    m_File.rewrite();
}

void PidFile::arrangeRemovalBy(const UnprivilegedUser& user)
{
    if (!m_File.held())
        return;
    const std::string directory = directoryOf(m_File.path());
    // Owned by the user: in a directory with the sticky bit (/tmp) only the
    // owner may remove a file.
    bool removable = true;
    try {
        checkAccessAfterDrop(user, {AccessAfterDrop{directory, true}});
    } catch (const Exception&) {
        removable = false;
    }
    // Done through the descriptor, so the held file itself changes owner, whatever the path names
    // by now.
    if (removable && fchown(m_File.descriptor(), user.uid, user.gid) == 0)
        return;
    std::cerr << ("nerlin: warning: " + user.name + " may not remove the pid file " +
                  m_File.path() + " from " + directory +
                  ": it will be left empty at the end of the run\n")
              << std::flush;
}
} // namespace Nerlin
