// Entry point of nerlin: runs the application once and turns every failure
// into a message on standard error and exit status 1.

#include "application.hpp"

#include <nerlin/exception.hpp>

#include <boost/program_options/errors.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
/// Puts /dev/null on whichever of descriptors 0, 1 and 2 the program was
/// started without. Otherwise the next open() takes the number (the
/// service's eventfd, a socket of the signal set...): "-r -" would then wait
/// for ever on that eventfd, and report lines would be written into it.
/// False when /dev/null cannot be opened.
bool openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open by now, so this is the lowest free number.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (!openStandardDescriptors()) {
        const std::string reason = std::strerror(errno);
        std::cerr << "nerlin: error: could not open /dev/null for a closed standard descriptor: "
                  << reason << std::endl;
        return 1;
    }
    // A reader that goes away (nerlin -w - | head) must show up as a write
    // error with a message, not kill the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGUSR1 asks for the statistics so far. It stays blocked in every
    // thread (each inherits the mask of this one, the only one so far), and
    // the run reads it from a signalfd: a handler would interrupt the read
    // of whichever thread it lands on, and the capture takes an interrupted
    // read as the end of its input. Until the run watches it, it waits.
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &control, nullptr);

    // Destroyed only after the error, if any, has been printed.
    std::unique_ptr<Nerlin::NerlinApplication> application;
    std::string message;
    bool optionError = false;
    try {
        application.reset(new Nerlin::NerlinApplication());
        application->run(argc, argv);
        return 0;
    } catch (const boost::program_options::error& error) {
        message = std::string("nerlin: ") + error.what() + "\n\n";
        optionError = true;
    } catch (const boost::system::system_error& error) {
        message = std::string("nerlin: error: ") + error.what() + "\n";
    } catch (const Nerlin::Exception& error) {
        message = std::string("nerlin:") + error.what() + "\n";
    } catch (const std::exception& error) {
        message = std::string("nerlin: error: ") + error.what() + "\n";
    } catch (...) {
        message = "nerlin: error: unknown failure\n";
    }
    // A daemon that fails while setting up hands the message to the process
    // that started it, which prints it on the invoking terminal.
    if (!application || application->handOverStartFailure(message))
        std::cerr << message << std::flush;
    if (optionError && application)
        application->showHelp();
    return 1;
}
