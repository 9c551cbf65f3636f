#pragma once

namespace wgk {

// SIGTERM, SIGINT and SIGHUP end the process as their default action does: killed by the
// signal, at once, with no line logged and the interface left in place. The first process of a
// PID namespace (a container's init) gets no default action from the kernel, so there they are
// handled and end it with status 128 + the signal, which is what a container runtime reports for
// a process killed by one. A signal the process inherited as ignored stays ignored, and the
// reload signal, blocked in every thread and taken by sigwait, still reaches the reload thread.
void endOnTerminationSignals();

}  // namespace wgk
