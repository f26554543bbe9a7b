#ifndef NERLIN_EXCEPTION_HPP
#define NERLIN_EXCEPTION_HPP

#include <exception>
#include <sstream>
#include <string>

namespace Nerlin
{
/// The one error type of the library and the program. The message is
/// composed by the thrower and starts with "path:line: ".
class Exception : public std::exception
{
public:
    explicit Exception(const std::string& message) noexcept;
    ~Exception() override;

    const char* what() const noexcept override;

private:
    std::string m_Message;
};

namespace detail
{
/// Builds "file:line: text" for an exception message.
std::string locate(const char* file, int line, const std::string& text);
}
} // namespace Nerlin

/// Throws a Nerlin::Exception whose message is the location prefix followed
/// by the streamed expression, e.g. NERLIN_THROW("could not open " << name).
#define NERLIN_THROW(text)                                                                       \
    do {                                                                                         \
        std::ostringstream nerlin_throw_stream_;                                                 \
        nerlin_throw_stream_ << text;                                                            \
        throw ::Nerlin::Exception(::Nerlin::detail::locate(__FILE__, __LINE__,                   \
                                                           nerlin_throw_stream_.str()));         \
    } while (false)

/// Internal consistency check that stays active in release builds: a breach
/// is a programming error in a pipeline stage and stops the process.
#define NERLIN_CHECK(condition)                                                                  \
    do {                                                                                         \
        if (!(condition))                                                                        \
            ::Nerlin::detail::checkFailed(__FILE__, __LINE__, #condition);                       \
    } while (false)

namespace Nerlin
{
namespace detail
{
[[noreturn]] void checkFailed(const char* file, int line, const char* condition) noexcept;
}
} // namespace Nerlin

#endif
