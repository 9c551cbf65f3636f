#include "service/signals.hpp"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace wgk {
namespace {

extern "C" void endBySignal(int signal) {
  // SA_RESETHAND has put back the default action, and SA_NODEFER leaves the signal unblocked:
  // it ends the process here, before raise returns, wherever the kernel gives the default action.
  ::raise(signal);
  // Only the init of a PID namespace gets here: the kernel drops its default-action signals.
  ::_exit(128 + signal);
}

}  // namespace

void endOnTerminationSignals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = endBySignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace wgk
