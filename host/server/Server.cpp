/*
 * Runs the two command-line modes of the host: the server itself and the management of its users.
 * The server mode builds a Host, runs its loop on the calling thread and leaves the stop signals
 * to a second thread. The user mode opens the user store and the audit log of an installation,
 * carries out one command and records each change. Both turn exceptions from their setup into a
 * logged line and exit code 1.
 */
#include "host/server/Server.h"
#include "host/log/Log.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "host/core/HostServices.h"
#include "host/server/Host.h"
#include "host/auth/Users.h"
#include "platform/system/Services.h"

namespace tavrel::host {

int runServer(const HostOptions& options) {
  // SIGINT and SIGTERM are taken by one thread (started before any other), which stops the loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask, so it must be set before Host can start any; an unblocked
  // thread could take the signal and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Host> host;
  try {
    host = std::make_unique<Host>(options);
  } catch (const std::exception& e) {
    log::line(e.what());
    return 1;
  }
  // sigwait returns in ordinary thread context, so stop() is not bound by the limits of a signal
  // handler.
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != 0) host->stop();
  });
  int rc = host->run();
  // Wake the signal thread if the loop ended on its own.
  pthread_kill(signals.native_handle(), SIGTERM);
  // The thread uses host, so it must be gone before the reset. When the loop ended on its own, the
  // wake-up also makes the thread call stop(), which therefore has to bear a call after run() has
  // returned.
  signals.join();
  host.reset();
  return rc;
}

namespace {

// Prompts go to stderr and only to a terminal, so piped input works and stdout stays clear. End of
// input gives an empty string.
std::string readPassword(const char* prompt) {
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // Piped text with CRLF line ends leaves a '\r' behind: "abc\r" becomes "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int usersUsage() {
  std::fprintf(stderr,
               "usage: tavrel-host users add NAME LEVEL [--install DIR]   (password from standard input; level 0..5)\n"
               "       tavrel-host users remove NAME [--install DIR]\n"
               "       tavrel-host users list [--install DIR]\n"
               "The options may stand before or after the command's own words.\n");
  return 2;
}

}  // namespace

// Here argv[0] is the command word, not the program. Exit codes: 0 for done, 1 for a failure, 2
// for wrong usage.
int runUsers(const HostOptions& options, int argc, char** argv) {
  if (argc < 1) return usersUsage();
  std::string command = argv[0];
  try {
    InstallTree tree(options.install);
    UserStore store(tree.resolve("Host\\users.json"));
    AuditLog audit(tree.resolve("Host\\audit.log"));
    store.load();
    if (command == "list" && argc == 1) {
      for (const auto& u : store.users()) std::printf("%s\t%d\n", u.name.c_str(), u.level);
      return 0;
    }
    if (command == "add" && argc == 3) {
      std::string name = argv[1];
      char* end = nullptr;
      long level = std::strtol(argv[2], &end, 10);
      // An empty word has no digits to read, and "3x" leaves end at the 'x'; both are refused, not
      // taken as 0 or 3.
      if (!*argv[2] || *end || level < 0 || level > 5) {
        log::line("the access level is a number from 0 to 5");
        return 2;
      }
      std::string password = readPassword("Password: ");
      // Asked twice only at a terminal, where typing is unseen; piped input needs just one line.
      if (isatty(STDIN_FILENO) && readPassword("Again: ") != password) {
        log::line("the passwords differ");
        return 1;
      }
      // Decided under the file's lock, on the file as it is then.
      bool existed = store.add(name, static_cast<int>(level), password);
      std::printf("%s user '%s' with access level %ld\n", existed ? "changed" : "added", name.c_str(), level);
      std::fflush(stdout);
      audit.record(existed ? "user-changed" : "user-created", {{"user", name}, {"level", level}, {"by", "command line"}});
      // The user is already changed at this point; the code 1 reports that the audit log has a
      // fault, not that the change was undone.
      return audit.fault() ? 1 : 0;
    }
    if (command == "remove" && argc == 2) {
      if (!store.remove(argv[1])) {
        log::line(std::string("there is no user '") + argv[1] + "'");
        return 1;
      }
      std::printf("removed user '%s'\n", argv[1]);
      std::fflush(stdout);
      audit.record("user-removed", {{"user", argv[1]}, {"by", "command line"}});
      return audit.fault() ? 1 : 0;
    }
  } catch (const std::exception& e) {
    log::line(e.what());
    return 1;
  }
  // Reached by an unknown command or a known one with the wrong number of words.
  return usersUsage();
}

}  // namespace tavrel::host
