// Entry point of nerlin: runs the application once and turns every failure
// into a message on standard error and exit status 1.

#include "application.hpp"

#include <nerlin/exception.hpp>

#include <boost/program_options/errors.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    // A reader that goes away (nerlin -w - | head) must show up as a write
    // error with a message, not kill the process silently.
    std::signal(SIGPIPE, SIG_IGN);

    // Destroyed only after the error, if any, has been printed.
    std::unique_ptr<Nerlin::NerlinApplication> application;
    try {
        application.reset(new Nerlin::NerlinApplication());
        application->run(argc, argv);
        return 0;
    } catch (const boost::program_options::error& error) {
        std::cerr << "nerlin: " << error.what() << "\n\n" << std::flush;
        if (application)
            application->showHelp();
    } catch (const boost::system::system_error& error) {
        std::cerr << "nerlin: error: " << error.what() << std::endl;
    } catch (const Nerlin::Exception& error) {
        std::cerr << "nerlin:" << error.what() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "nerlin: error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "nerlin: error: unknown failure" << std::endl;
    }
    return 1;
}
