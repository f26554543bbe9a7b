#include <nerlin/exception.hpp>
#include <nerlin/library.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
const char* loaderError()
{
    const char* error = dlerror();
    return error ? error : "unknown error";
}

/// The real path of `path`, or an empty string with errno set.
std::string realPath(const std::string& path)
{
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

/// What is wrong with the owner and mode of `path`, or an empty string when
/// only root or the running user can change it. The path comes from
/// realpath, so lstat finds a link there only when one was put in since:
/// that is refused, not followed.
/// `higherUp`: a directory above the file's own one, which only decides
/// whether the directories below it can be replaced. It may be writable by
/// a group (a group of administrators, as Debian's staff on /usr/local), and
/// by others with the sticky bit (nobody else can then rename or remove what
/// is inside).
std::string protectionFault(const std::string& path, bool directory, bool higherUp)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return std::string("cannot be examined: ") + std::strerror(errno);
    if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
        return directory ? "is not a directory" : "is not a regular file";
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return "is owned by uid " + std::to_string(status.st_uid) +
               ", neither root nor the running user";
    if (!higherUp && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by group or others";
    if (higherUp && (status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0)
        return "is writable by others";
    return std::string();
}

/// Checks `real`, the real path of `name` (a file, or a directory when
/// `directory`), and every directory above it; throws naming `name` and the
/// path at fault.
void checkProtectedPath(const char* kind, const std::string& name, const std::string& real,
                        bool directory)
{
    auto refuse = [&](const std::string& path, const std::string& fault) {
        NERLIN_THROW("refusing " << kind << " " << name << ": " << (path == name ? "it" : path)
                                 << " " << fault);
    };
    std::string fault = protectionFault(real, directory, false);
    if (!fault.empty())
        refuse(real, fault);
    // A file's own directory decides what the name leads to: it must be as
    // closed as the file. Higher up, only a directory that anyone may change
    // without the sticky bit lets others replace what they do not own.
    bool own = !directory;
    for (std::string path = real; path != "/";) {
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
        fault = protectionFault(path, true, !own);
        if (!fault.empty())
            refuse(path, fault);
        own = false;
    }
}
} // namespace

Library::Library() : m_Handle(nullptr) {}

Library::Library(const std::string& file) : Library(file, LibraryTrust::Any) {}

Library::Library(const std::string& file, LibraryTrust trust) : m_Handle(nullptr)
{
    // The loader opens the path that was checked, not the name again: a
    // link that changes in between cannot lead it elsewhere.
    const std::string path = trust == LibraryTrust::Protected ? checkProtectedFile(file) : file;
    if (!load(path))
        NERLIN_THROW("could not load library: " << file << ": " << loaderError());
    m_File = file;
}

Library::~Library()
{
    free();
}

bool Library::load(const std::string& file)
{
    free();
    m_Handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (m_Handle)
        m_File = file;
    return m_Handle != nullptr;
}

void Library::free()
{
    if (m_Handle) {
        dlclose(m_Handle);
        m_Handle = nullptr;
        m_File.clear();
    }
}

void* Library::getProcAddress(const std::string& name)
{
    if (!m_Handle)
        NERLIN_THROW("No library has been loaded");
    // Clear any stale reason, so that after a null result dlerror() names
    // this lookup's failure.
    dlerror();
    return dlsym(m_Handle, name.c_str());
}

std::string Library::checkProtectedFile(const std::string& file)
{
    if (file.find('/') == std::string::npos)
        NERLIN_THROW("refusing plug-in " << file
                                         << ": name it by its path (a bare name is looked up "
                                            "by the dynamic loader)");
    const std::string real = realPath(file);
    if (real.empty())
        NERLIN_THROW("could not load library: " << file << ": " << std::strerror(errno));
    checkProtectedPath("plug-in", file, real, false);
    return real;
}

void Library::checkProtectedDirectory(const std::string& directory)
{
    const std::string real = realPath(directory);
    if (real.empty())
        NERLIN_THROW("refusing plug-in directory " << directory << ": " << std::strerror(errno));
    checkProtectedPath("plug-in directory", directory, real, true);
}
} // namespace Nerlin
