#ifndef NERLIN_LIBRARY_HPP
#define NERLIN_LIBRARY_HPP

#include <string>

namespace Nerlin
{
/// A shared library opened with the dynamic loader (RTLD_LAZY | RTLD_GLOBAL)
/// and closed when the object goes. Not copyable: the handle has one owner.
class Library
{
public:
    /// No library loaded.
    Library();
    /// Opens `file`; throws Exception "could not load library: <file>: <reason>".
    explicit Library(const std::string& file);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    /// Closes any loaded library, then opens `file`; true when it opened.
    /// Does not throw; on failure the object is empty and dlerror() tells why.
    bool load(const std::string& file);
    /// Closes the loaded library, if any.
    void free();
    bool isLoaded() const { return m_Handle != nullptr; }

    /// The address of `name`, null when the library does not define it (the
    /// loader's reason is then left for dlerror()). Throws Exception when no
    /// library is loaded.
    void* getProcAddress(const std::string& name);

private:
    void* m_Handle;
};
} // namespace Nerlin

#endif
