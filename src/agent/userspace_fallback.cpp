#include "agent/userspace_fallback.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/errno_text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"

extern char** environ;

namespace wgk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{20};

// The program's output becomes log lines of ours, so the log keeps one format and standard
// output keeps only the agent's own lines. Runs until every holder of the pipe has closed it.
void relayOutput(UniqueFd fd, std::string program) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) logLine(program + ": " + pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > sizeof buf) {  // no line feed in sight: log what there is
      logLine(program + ": " + pending);
      pending.clear();
    }
  }
  if (!pending.empty()) logLine(program + ": " + pending);
}

Result<pid_t> spawnProgram(const std::string& program, const std::string& ifname) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail("failed to start userspace WireGuard " + program + ": " + errnoText(errno), errno);
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  // Our netlink and other sockets are no business of a long-lived daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // We ignore SIGPIPE, and an ignored signal would stay ignored across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The device lives as long as the program; it must outlive this process like a kernel link.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string arg0 = program;
  std::string arg1 = ifname;
  std::vector<char*> argv{arg0.data(), arg1.data(), nullptr};
  // The API token is ours alone; the device daemon gets the rest of the environment.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("WGKEEPER_API_TOKEN=") || entry.starts_with("WGKEEPER_API_TOKEN_FILE="))
      continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (rc != 0) {
    return fail("failed to start userspace WireGuard " + program + ": " + errnoText(rc), rc);
  }
  std::thread(relayOutput, std::move(readEnd), program).detach();
  return pid;
}

// The program's own exit, as a failure unless it daemonized cleanly (status 0).
Status exitOutcome(const std::string& program, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (WIFSIGNALED(status)) {
    return fail("userspace WireGuard " + program + " ended by signal " +
                std::to_string(WTERMSIG(status)));
  }
  return fail("userspace WireGuard " + program + " exited with status " +
              std::to_string(WEXITSTATUS(status)));
}

bool deviceReady(const Agent& agent) {
  return agent.links.linkByName(agent.interfaceName) &&
         agent.device.queryDevice(agent.interfaceName);
}

void endChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Status startUserspaceWireGuard(const Agent& agent, const std::string& program,
                               std::chrono::milliseconds timeout) {
  const std::string& ifname = agent.interfaceName;
  auto pid = spawnProgram(program, ifname);
  if (!pid) return tl::unexpected(pid.error());

  auto deadline = Clock::now() + timeout;
  bool running = true;
  for (;;) {
    if (running) {
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        running = false;
        if (Status exited = exitOutcome(program, status); !exited) return exited;
      }
    }
    if (deviceReady(agent)) break;
    if (Clock::now() >= deadline) {
      if (running) endChild(*pid);
      return fail("userspace WireGuard " + program + " did not make interface " + ifname +
                  " within " + durationText(timeout));
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  if (running) {
    // A program that stays in the foreground is reaped whenever it ends.
    std::thread([child = *pid] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return ok();
}

}  // namespace wgk
