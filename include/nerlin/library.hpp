#ifndef NERLIN_LIBRARY_HPP
#define NERLIN_LIBRARY_HPP

#include <string>

namespace Nerlin
{
/// Whose changes to a library file are accepted before it is loaded.
enum class LibraryTrust
{
    /// Whatever the dynamic loader finds under the name.
    Any,
    /// Only root or the running user can have changed what the path leads
    /// to (see Library::checkProtectedFile): a plug-in runs with the
    /// program's privileges, as a key file or sudoers would.
    Protected,
};

/// A shared library opened with the dynamic loader (RTLD_LAZY | RTLD_GLOBAL)
/// and closed when the object goes. Not copyable: the handle has one owner.
class Library
{
public:
    /// No library loaded.
    Library();
    /// Opens `file`; throws Exception "could not load library: <file>: <reason>".
    explicit Library(const std::string& file);
    /// The same; with LibraryTrust::Protected the file is first checked with
    /// checkProtectedFile and then opened by the real path that was checked.
    Library(const std::string& file, LibraryTrust trust);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    /// Closes any loaded library, then opens `file`; true when it opened.
    /// Does not throw; on failure the object is empty and dlerror() tells why.
    bool load(const std::string& file);
    /// Closes the loaded library, if any.
    void free();
    bool isLoaded() const { return m_Handle != nullptr; }
    /// The file as it was named to the constructor or load(); empty when
    /// nothing is loaded.
    const std::string& getFile() const { return m_File; }

    /// The address of `name`, null when the library does not define it (the
    /// loader's reason is then left for dlerror()). Throws Exception when no
    /// library is loaded.
    void* getProcAddress(const std::string& name);

    /// The real path of `file` (every symbolic link resolved) once it is
    /// known that nobody but root and the running user can change what it
    /// leads to: a regular file, owned by root or the running user and not
    /// writable by group or others; its directory the same; every directory
    /// above owned by root or the running user and not writable by group or
    /// others unless it has the sticky bit (as /tmp). `file` must be a path
    /// (with a slash): a bare name is looked up by the loader in places that
    /// cannot be checked here. Throws Exception "refusing plug-in ..." with
    /// the reason, or "could not load library: ..." when there is no such
    /// file.
    static std::string checkProtectedFile(const std::string& file);
    /// The same for a directory that plug-ins are loaded from: the directory
    /// itself and every one above it. Throws Exception "refusing plug-in
    /// directory ...".
    static void checkProtectedDirectory(const std::string& directory);

private:
    void* m_Handle;
    std::string m_File;
};
} // namespace Nerlin

#endif
