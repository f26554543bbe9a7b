#include "file-rotation.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/held-file.hpp>
#include <nerlin/pcap.hpp>

#include "sink-warning.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <regex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Nerlin
{
std::string repeatedFileName(const std::string& name, size_t repeat)
{
    return name + "." + std::to_string(repeat);
}

std::optional<std::pair<std::string, size_t>> splitRepeatedFileName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || name[dot + 1] == '0' ||
        name.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
        name.size() - dot - 1 > 18)
        return std::nullopt;
    return std::make_pair(name.substr(0, dot), static_cast<size_t>(std::stoull(name.substr(dot + 1))));
}

namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

/// The conversions of strftime whose text is a number (padded with blanks
/// or zeros, maybe signed).
bool numericConversion(char conversion)
{
    return std::strchr("CdegGHIjklmMsSuUVwWyY", conversion) != nullptr;
}

/// `text` as a part of an ECMAScript regular expression that matches it
/// literally.
std::string literal(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}/-", c) && c != '\0')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

/// The directory part of `path` ("." for none) and its last component.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/// `path` made absolute (from the working directory) without "." and ".."
/// components and repeated slashes: a comparison of names, not of files.
std::string normalPath(const std::string& path)
{
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            whole = std::string(cwd) + "/" + whole;
    }
    std::vector<std::string> components;
    size_t at = 0;
    while (at <= whole.size()) {
        size_t next = whole.find('/', at);
        if (next == std::string::npos)
            next = whole.size();
        const std::string component = whole.substr(at, next - at);
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        at = next + 1;
    }
    std::string normal;
    for (const std::string& component : components)
        normal += "/" + component;
    return normal.empty() ? "/" : normal;
}

/// Whether two directory paths name one directory: the same one on disk,
/// or, where either is not there, the same path.
bool sameDirectory(const std::string& a, const std::string& b)
{
    struct stat first;
    struct stat second;
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return normalPath(a) == normalPath(b);
}

/// Digits of `value` in decimal; none for 0.
size_t digits(size_t value)
{
    size_t count = 0;
    for (; value != 0; value /= 10)
        ++count;
    return count;
}

/// Starts `command` with `path` as its only argument and does not wait for
/// it. A failure to start it is reported and the run goes on: the file is
/// complete, only its after-treatment is missing. With `track`, the result
/// is the reading end of a pipe whose writing end the command holds: it
/// reads the end of the file once the command (and whatever it left
/// running with the pipe) has ended.
FileDescriptor startPostRotate(const std::string& command, const std::string& path, bool track)
{
    // Everything the children need is made before the fork: after it, in a
    // process with several threads, only async-signal-safe calls are safe.
    std::string program = command;
    std::string argument = path;
    char* const arguments[] = {&program[0], &argument[0], nullptr};
    const std::string failed = "nerlin: warning: could not run " + command + " on " + path + ": ";
    // The command must not read the capture's input (-r -).
    const FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    FileDescriptor ended;
    FileDescriptor running;
    int ends[2];
    if (track && ::pipe2(ends, O_CLOEXEC) == 0) {
        ended.reset(ends[0]);
        running.reset(ends[1]);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        // One write: the line is not split by what other threads print.
        std::cerr << (failed + reason(error) + "\n") << std::flush;
        return FileDescriptor();
    }
    if (child == 0) {
        // The intermediate child starts the command and exits at once: the
        // command becomes a child of init (or of a subreaper), which reaps
        // it, and this process is reaped below without a wait for the
        // command. No zombie is left, and no SIGCHLD handling is needed.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            const std::string message = failed + reason(error) + "\n";
            if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
            }
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);
        // The command starts with ordinary dispositions and mask (nerlin
        // ignores SIGPIPE and blocks SIGUSR1, and a daemon SIGHUP; ignored
        // and blocked signals survive exec), and, as tcpdump's -z, at the
        // lowest priority, not to disturb the capture (best effort).
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGUSR1, SIG_DFL);
        ::setpriority(PRIO_PROCESS, 0, 19);
        if (nothing.isOpen())
            ::dup2(nothing.get(), STDIN_FILENO);
        // The one descriptor the command inherits.
        if (running.isOpen())
            ::fcntl(running.get(), F_SETFD, 0);
        ::execvp(arguments[0], arguments);
        const int error = errno;
        const std::string message = failed + reason(error) + "\n";
        if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
        }
        ::_exit(127);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

/// Whether the command behind `ended` (startPostRotate's pipe) has ended;
/// waits for it when `wait` is set.
bool commandEnded(const FileDescriptor& ended, bool wait)
{
    pollfd entry{ended.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that fails cannot tell: the command is taken as ended.
        return ready != 0;
    }
}
} // namespace

RotationNames::RotationNames(std::string pattern, const FileRotation& rotation)
    : m_Pattern(std::move(pattern)), m_Expanded(rotation.seconds != 0),
      m_Numbered(rotation.maxFileBytes != 0),
      m_Width(rotation.maxFileBytes != 0 && rotation.fileCount != 0 ? digits(rotation.fileCount - 1)
                                                                    : 0),
      // With an interval the number starts again in each one, and is not
      // bounded by the file count.
      m_WidthExact(rotation.seconds == 0)
{
}

std::string RotationNames::name(uint32_t intervalStart, size_t number) const
{
    std::string name = m_Pattern;
    if (m_Expanded) {
        const time_t start = static_cast<time_t>(intervalStart);
        struct tm local;
        if (!::localtime_r(&start, &local))
            NERLIN_THROW("could not make a file name of " << m_Pattern
                                                          << ": the time is out of range");
        char expanded[4096];
        const size_t length = std::strftime(expanded, sizeof expanded, m_Pattern.c_str(), &local);
        if (length == 0)
            NERLIN_THROW("could not make a file name of " << m_Pattern
                                                          << ": the name is empty or too long");
        name.assign(expanded, length);
    }
    if (m_Numbered && (number != 0 || m_Width != 0)) {
        const std::string text = std::to_string(number);
        if (text.size() < m_Width)
            name.append(m_Width - text.size(), '0');
        name += text;
    }
    return name;
}

bool RotationNames::canProduce(const std::string& path) const
{
    // The pattern as a regular expression: its text, each conversion as
    // the text it can expand to, the file's number behind.
    const auto expression = [this](const std::string& text) {
        std::string regex;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!m_Expanded || text[i] != '%' || i + 1 == text.size()) {
                regex += literal(text.substr(i, 1));
                continue;
            }
            // Flags, a width and a modifier (glibc's) stand between.
            size_t at = i + 1;
            while (at < text.size() && std::strchr("_-0^#", text[at]) && text[at] != '\0')
                ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            if (at < text.size() && (text[at] == 'E' || text[at] == 'O'))
                ++at;
            if (at == text.size()) {
                regex += literal(text.substr(i));
                break;
            }
            const char conversion = text[at];
            if (conversion == '%')
                regex += literal("%");
            else if (conversion == 'n')
                regex += "\n";
            else if (conversion == 't')
                regex += "\t";
            else if (numericConversion(conversion))
                regex += "[0-9 +\\-]+";
            else
                regex += "[^/]+";
            i = at;
        }
        if (m_Numbered) {
            if (m_Width == 0)
                regex += "(?:[0-9]+)?";
            else
                regex += "[0-9]{" + std::to_string(m_Width) + (m_WidthExact ? "}" : ",}");
        }
        // A name that repeats within an interval rotation gets the suffix
        // of repeatedFileName.
        if (m_Expanded)
            regex += "(?:\\.[1-9][0-9]*)?";
        return std::regex(regex);
    };

    const std::pair<std::string, std::string> pattern = splitPath(m_Pattern);
    if (m_Expanded && pattern.first.find('%') != std::string::npos)
        // Directories named after the time too: the whole paths compared.
        return std::regex_match(normalPath(path), expression(normalPath(m_Pattern)));
    const std::pair<std::string, std::string> named = splitPath(path);
    return sameDirectory(pattern.first, named.first) &&
           std::regex_match(named.second, expression(pattern.second));
}

std::string RotationNames::lockPath(const std::string& pattern)
{
    std::pair<std::string, std::string> split = splitPath(pattern);
    std::string name = split.second;
    // A directory that is itself made of the time is not there to hold it:
    // the lock goes up to the last one that is, its name made of the rest.
    while (split.first.find('%') != std::string::npos && split.first != "." &&
           split.first != "/") {
        const std::pair<std::string, std::string> up = splitPath(split.first);
        name = up.second + "%2F" + name;
        split = up;
    }
    const std::string file = "." + name + ".nerlin-lock";
    if (split.first == ".")
        return file;
    return split.first == "/" ? "/" + file : split.first + "/" + file;
}

std::vector<std::string> RotationNames::patternsNaming(const std::string& path)
{
    std::vector<std::string> patterns = {path};
    // A repeated name of an interval rotation whose pattern is a plain name.
    if (const auto repeated = splitRepeatedFileName(path))
        patterns.push_back(repeated->first);
    size_t end = path.size();
    while (end > 0 && path[end - 1] >= '0' && path[end - 1] <= '9')
        --end;
    if (end != path.size() && end > 0 && path[end - 1] != '/')
        patterns.push_back(path.substr(0, end));
    return patterns;
}

Rotator::Rotator(const std::string& pattern, FileRotation rotation)
    : m_Rotation(std::move(rotation)), m_Names(pattern, m_Rotation)
{
    // strftime's local time follows TZ as it is now.
    ::tzset();
}

std::string Rotator::nextName(bool claim)
{
    const std::string base = patternName();
    // Numbers by size alone only grow (but in the ring): only the names
    // of an interval rotation need to be remembered.
    if (m_Rotation.seconds == 0)
        return base;
    std::string name = base;
    if (m_Used.count(name) != 0) {
        size_t& repeat = m_Repeats[base];
        size_t next = repeat;
        do
            name = repeatedFileName(base, ++next);
        while (m_Used.count(name) != 0);
        if (!claim)
            return name;
        repeat = next;
        warnOnce(m_RepeatWarned, "the file name " + base +
                                     " repeats within this run: writing " + name +
                                     " instead (later repeats get a suffix too)");
    }
    if (claim)
        m_Used.insert(name);
    return name;
}

void Rotator::closed(const std::string& path)
{
    const std::string& command = m_Rotation.postRotate;
    if (command.empty())
        return;
    const bool tracked = ring();
    FileDescriptor ended = startPostRotate(command, path, tracked);
    if (tracked)
        commandStarted(path, std::move(ended));
}

void Rotator::commandStarted(const std::string& path, FileDescriptor ended)
{
    for (auto entry = m_Commands.begin(); entry != m_Commands.end();)
        entry = commandEnded(entry->second, false) ? m_Commands.erase(entry) : ++entry;
    if (ended.isOpen())
        m_Commands[path] = std::move(ended);
}

void Rotator::awaitCommandOn(const std::string& path)
{
    const auto entry = m_Commands.find(path);
    if (entry == m_Commands.end())
        return;
    if (!commandEnded(entry->second, false)) {
        warnOnce(m_WaitWarned, "the ring is back at " + path + " while " + m_Rotation.postRotate +
                                   " still runs on it: writing waits for it to end");
        commandEnded(entry->second, true);
    }
    m_Commands.erase(entry);
}

Rotator::Step Rotator::step(uint32_t seconds, size_t size, bool open) const
{
    if (!open)
        return Step::Open;
    if (m_Rotation.seconds != 0 && seconds >= m_IntervalStart &&
        seconds - m_IntervalStart >= m_Rotation.seconds) {
        // -W with -G alone ends the run; with -C it numbers the files.
        if (m_Rotation.fileCount != 0 && m_Rotation.maxFileBytes == 0 &&
            m_Files >= m_Rotation.fileCount)
            return Step::Limit;
        return Step::NextInterval;
    }
    // A file holding no record takes the record whatever its size.
    if (m_Rotation.maxFileBytes != 0 && m_FileBytes > sizeof(PCAPFileHeader) &&
        m_FileBytes + size > m_Rotation.maxFileBytes)
        return Step::NextSize;
    return Step::Write;
}

void Rotator::opened()
{
    ++m_Files;
    m_FileBytes = sizeof(PCAPFileHeader);
}

void refuseOthersRotation(const std::string& path)
{
    for (const std::string& pattern : RotationNames::patternsNaming(path)) {
        const pid_t other = HeldFile::holder(RotationNames::lockPath(pattern));
        if (other != 0 && other != ::getpid())
            refuseRotation(path, pattern, other);
    }
}

void refuseRotation(const std::string& path, const std::string& pattern, pid_t other)
{
    if (other > 0)
        NERLIN_THROW("could not open output file " << path << ": the rotation of " << pattern
                                                   << " is being written by nerlin " << other);
    NERLIN_THROW("could not open output file " << path << ": the rotation of " << pattern
                                               << " is being written by another nerlin");
}
} // namespace Nerlin
