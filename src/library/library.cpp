#include <nerlin/exception.hpp>
#include <nerlin/library.hpp>

#include <dlfcn.h>

namespace Nerlin
{
namespace
{
const char* loaderError()
{
    const char* error = dlerror();
    return error ? error : "unknown error";
}
} // namespace

Library::Library() : m_Handle(nullptr) {}

Library::Library(const std::string& file) : m_Handle(nullptr)
{
    if (!load(file))
        NERLIN_THROW("could not load library: " << file << ": " << loaderError());
}

Library::~Library()
{
    free();
}

bool Library::load(const std::string& file)
{
    free();
    m_Handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    return m_Handle != nullptr;
}

void Library::free()
{
    if (m_Handle) {
        dlclose(m_Handle);
        m_Handle = nullptr;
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
} // namespace Nerlin
