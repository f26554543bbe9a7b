#ifndef NERLIN_HELD_FILE_HPP
#define NERLIN_HELD_FILE_HPP

#include <nerlin/file-descriptor.hpp>

#include <string>

#include <sys/types.h>

namespace Nerlin
{
/// A file that names the process holding it, as a pid file does: it is
/// locked for as long as it is held (an open file description lock, which
/// goes with the descriptor through the forks of daemon mode and ends with
/// the last descriptor, however the process ends) and holds the holder's
/// process id and a newline. A file that no process holds is stale and is
/// taken over.
class HeldFile
{
public:
    HeldFile() = default;
    /// release().
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    /// Creates `path`, or takes it over when no process holds it, locks it
    /// and writes the calling process's id into it. When another process
    /// holds it, nothing is changed and the result is that process's id as
    /// the file gives it (-1 when it does not say); 0 once it is held here.
    /// Throws Exception starting with `failure` (such as "could not write
    /// the pid file /run/nerlin.pid") when it can be neither.
    pid_t take(const std::string& path, const std::string& failure);

    /// The id of the process that holds `path`, -1 when the file does not
    /// say, or 0 when nobody holds it (also when it does not exist).
    static pid_t holder(const std::string& path);

    /// Writes the calling process's id in place of the one written so far
    /// (a daemon, after its forks). Throws Exception as take() does.
    void rewrite();

    bool held() const { return m_File.isOpen(); }
    int descriptor() const { return m_File.get(); }
    const std::string& path() const { return m_Path; }

    /// Removes the file if the path still names the file locked here and it
    /// still holds the id written last, then unlocks it. False, with errno
    /// set, when it had to stay: it is then emptied, so that it names no
    /// process.
    bool release();

private:
    void writeId();

    FileDescriptor m_File;
    std::string m_Path;
    std::string m_Failure;
    std::string m_Written;
};
} // namespace Nerlin

#endif
