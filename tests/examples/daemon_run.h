/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// Running the sample daemon for real: a fresh network namespace with a
// dnsmasq of its own, a configuration file, the daemon as a child process
// whose output is read until it shows what the test waits for, then a stop
// signal and the daemon's summary.
#ifndef SYSUTIL_TESTS_EXAMPLES_DAEMON_RUN_H
#define SYSUTIL_TESTS_EXAMPLES_DAEMON_RUN_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/dnsmasq.h"
#include "support/netns.h"

namespace examples_test {

struct daemon_output {
    pid_t pid = -1;
    int exit_code = -1; // -1: it did not end in time and was killed
    bool ready = false; // the awaited output came before the stop signal
    std::string out, err;
};

// The command line of a daemon program with its configuration file; in a
// cross build through the emulator that runs the tests themselves.
std::vector<std::string> daemon_argv(const std::string &binary, const std::string &config);
// True in a cross build (programs need the emulator).
bool cross_build();

// Runs argv with extra environment entries in the test's own namespace and
// waits up to timeout_ms; the exit code (-1 on time-out or when it could
// not start) and, if wanted, its standard output and error together.
int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                std::string *output, int timeout_ms);

// A namespace with dnsmasq listening on 127.0.0.1 and on every loopback
// fallback server of this build, so that all queries the daemon sends are
// answered, and a scratch folder for configuration files.
class daemon_scene {
public:
    ~daemon_scene();
    // "" when ready, else the reason (the test skips with it).
    std::string create(bool with_dns);
    // Writes a configuration file into the scratch folder; its path.
    std::string write_config(const std::string &text);
    // Starts argv (the daemon and its configuration file) inside the
    // namespace, reads its output until ready(stdout) holds or wait_ms
    // passed, sends sig and collects the rest (up to 20 s more).
    daemon_output run(const std::vector<std::string> &argv,
                      const std::function<bool(const std::string &)> &ready, int sig,
                      int wait_ms = 30000);
    const std::string &dir() const { return dir_; }

private:
    std::unique_ptr<testsupport::netns> ns_;
    testsupport::dnsmasq dns_;
    std::string dir_;
};

// The configuration of the standard run, what it waits for, and the checks
// of its output.
std::string standard_config();
bool standard_ready(const std::string &out);
void expect_standard_run(const daemon_output &run, int sig);
// The checks of the capture and consumer summary lines of any run.
void expect_video_summary(const daemon_output &run);

// Output helpers. status_counts reads a status line: captured, dropped,
// recorder got and missed, streamer got and skipped, corrupted.
bool status_counts(const std::string &line, unsigned v[7]);
bool has_line(const std::string &out, const std::string &line);
std::vector<std::string> lines_starting(const std::string &out, const std::string &prefix);

} // namespace examples_test

#endif
