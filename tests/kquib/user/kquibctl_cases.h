/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the sysutil and kquib developers */
// kquibctl's command lines as a table, for the host test and the guest
// test: what the tool refuses before it touches the bus (exit 2, a reason
// on stderr, then the usage), its help, and command lines it accepts. And a
// runner that starts the tool with a time limit and keeps stdout and
// stderr apart.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kqctl {

// A plain exit, whatever its status, replaces the -1; a tool that dies from a signal of its own
// keeps -1 just as a killed one does.
struct ToolResult {
    int exit_code = -1;  // -1: killed after the time limit, or not started
    // Filled as the tool writes, so after a timeout they hold what had been read up to then.
    std::string out, err;
};

// Runs prefix + args (prefix: an emulator and its options, then the tool).
inline ToolResult run_tool(const std::vector<std::string> &prefix,
                           const std::vector<std::string> &args, int timeout_ms = 10000)
{
    // The early returns below hand this back untouched, with exit_code still -1 and both texts
    // empty.
    ToolResult r;
    int o[2], e[2];
    // Close-on-exec keeps the original pipe ends out of the started tool, which is left with only
    // the copies that dup2 makes.
    if (pipe2(o, O_CLOEXEC) != 0)
        return r;
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return r;
    }
    // The strings must be complete before argv takes pointers into them: a later insert could move
    // them and leave argv dangling.
    std::vector<std::string> all(prefix);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2 does not inherit close-on-exec, so descriptors 1 and 2 survive the
        // exec.
        dup2(o[1], 1);
        dup2(e[1], 2);
        // With /dev/null as its input, a tool that reads stdin sees the end of file at once
        // instead of waiting on the terminal.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the caller sees exit code 127, not -1.
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads below would never see the end of the
    // output and each run would last until the deadline.
    close(o[1]);
    close(e[1]);
    if (pid < 0) {
        close(o[0]);
        close(e[0]);
        return r;
    }
    // One deadline covers the whole run, not each wait: with 10000 ms, output that arrives after
    // 4000 ms leaves 6000 ms for the next poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool killed = false;
    pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Checking before poll also keeps a negative timeout away from it, which would mean
        // waiting without limit.
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interrupted wait goes back to the deadline check, which alone decides
        // whether to give up.
        if (poll(p, 2, int(left)) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // A closed write end may be reported as POLLHUP without POLLIN, so it has to lead to a
            // read too; that read returns 0 and ends the stream.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            // One read per ready pipe and pass: longer output is reported again by the next poll,
            // and serving both pipes in turn keeps the tool from blocking on a full one.
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i ? r.err : r.out).append(buf, size_t(n));
            } else {
                // End of file and a read error both end this stream. poll ignores an entry whose
                // fd is -1, and the loop ends once both are.
                close(p[i].fd);
                p[i].fd = -1;
            }
        }
    }
    // Descriptors are still open here only when the deadline cut the loop short.
    for (auto &f : p)
        if (f.fd >= 0)
            close(f.fd);
    // Waiting also after a kill reaps the child, so no zombie is left behind.
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

// The arguments exclude the tool itself, which run_tool takes from its prefix, and the reason is
// matched as a substring, so it may be just part of the message.
struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *reason;  // expected on stderr
};

// Looked for anywhere in stderr after a refusal, but required at the very start of stdout for
// help.
const std::string usage_start = "usage: kquibctl ";

// Refused with exit 2 before any endpoint exists (with the module loaded,
// a listen that got past its ids would keep running instead).
inline std::vector<Case> refused_cases()
{
    return {
        {"no command", {}, "no command given"},
        {"unknown command", {"bogus"}, "unknown command \"bogus\""},
        {"unknown option", {"-x", "listen", "5"}, "unknown option -x"},
        {"option without value", {"-n"}, "-n needs a count"},
        // Each option is a word of its own, before the command: no other
        // form that getopt knows is taken.
        {"value joined to its option", {"-n5", "log"}, "unknown option -n5"},
        {"options run together", {"-hn", "5", "log"}, "unknown option -hn"},
        {"double dash", {"--", "log"}, "unknown option --"},
        {"option after the command", {"log", "-n", "1"}, "log takes no arguments"},
        {"help among the arguments", {"listen", "4200", "40", "--help"},
         "bad message id \"--help\": not a number"},
        {"empty count", {"-n", "", "log"}, "bad count \"\": empty"},
        {"negative count", {"-n", "-1", "log"}, "bad count \"-1\": not a number"},
        {"plus sign", {"-n", "+5", "log"}, "bad count \"+5\": not a number"},
        {"leading blank", {"-n", " 5", "log"}, "bad count \" 5\": not a number"},
        {"trailing blank", {"-n", "5 ", "log"}, "bad count \"5 \": not a number"},
        {"count above 32 bits", {"-n", "4294967296", "log"}, "bad count \"4294967296\": 0 to 4294967295"},
        {"count above 64 bits", {"-n", "18446744073709551617", "log"},
         "bad count \"18446744073709551617\": 0 to 4294967295"},
        {"seconds that wrap a 32-bit long", {"-t", "4294967297", "log"},
         "bad seconds \"4294967297\": 0 to 4294967295"},
        {"hex without digits", {"-t", "0x", "log"}, "bad seconds \"0x\": no digits after 0x"},
        {"octal-looking", {"-t", "010", "log"}, "bad seconds \"010\": leading zero"},
        {"-n with sendto", {"-n", "5", "sendto", "1", "0", "40"}, "-n does not apply to sendto"},
        {"-t with sendto", {"-t", "1", "sendto", "1", "0", "40"}, "-t does not apply to sendto"},
        {"-n with send", {"-n", "1", "send", "1", "40"}, "-n does not apply to send"},
        {"listen without endpoint", {"listen"}, "listen needs an endpoint id"},
        {"count without ids to count", {"-n", "1", "listen", "4200"},
         "-n counts messages of the ids given, and listen has none"},
        {"listen as the kernel", {"listen", "0"}, "bad endpoint id \"0\": 1 to 4294967295; 0 is the kernel"},
        {"listen above 32 bits", {"listen", "4294967296"}, "bad endpoint id \"4294967296\""},
        {"listen negative", {"listen", "-1"}, "bad endpoint id \"-1\": not a number"},
        {"listen id above 16 bits", {"listen", "4200", "70000"},
         "bad message id \"70000\": attached ids are 33 to 65535"},
        {"listen second id bad", {"listen", "4200", "40", "x1"}, "bad message id \"x1\": not a number"},
        {"listen control id", {"listen", "4200", "32"}, "bad message id \"32\": attached ids are 33 to 65535"},
        {"listen id 0", {"listen", "4200", "0"}, "bad message id \"0\""},
        {"announce without ids", {"announce", "4200"}, "announce needs at least one message id"},
        {"announce id above 16 bits", {"announce", "4200", "65536"}, "bad message id \"65536\""},
        {"log with arguments", {"log", "x"}, "log takes no arguments"},
        {"send without id", {"send", "4200"}, "send needs an endpoint id and a message id"},
        {"send id above 16 bits", {"send", "4200", "65536", "hi"},
         "bad message id \"65536\": the wire carries 0 to 65535"},
        {"send two texts", {"send", "4200", "40", "a", "b"}, "must be one argument"},
        {"sendto id that would be 4464", {"sendto", "5", "8", "70000", "hello"},
         "bad message id \"70000\": the wire carries 0 to 65535"},
        {"sendto destination above 32 bits", {"sendto", "5", "4294967296", "40"},
         "bad destination id \"4294967296\""},
        {"sendto without id", {"sendto", "5", "8"}, "sendto needs an endpoint id, a destination"},
        {"hex option without digits", {"sendto", "5", "8", "40", "-x"}, "-x needs hex digits"},
        {"odd hex", {"sendto", "5", "8", "40", "-x", "abc"}, "odd number of digits"},
        {"not hex", {"sendto", "5", "8", "40", "-x", "zz"}, "not a hex digit"},
        {"hex and more", {"sendto", "5", "8", "40", "-x", "00", "11"}, "too many arguments"},
        {"text too long", {"sendto", "5", "8", "40", std::string(8193, 't')}, "8193 bytes, above 8192"},
        {"hex too long", {"sendto", "5", "8", "40", "-x", std::string(16386, 'a')},
         "8193 bytes, above 8192"},
    };
}

// Accepted command lines: on a machine where no kquib module serves the
// bus they get as far as creating the endpoint and fail there (exit 1,
// "cannot be endpoint <id>: <errno text>").
struct Accepted {
    const char *name;
    std::vector<std::string> args;
    // The id as the tool prints it, in decimal: 0x10 on the command line is expected back as 16.
    const char *endpoint;
};

inline std::vector<Accepted> accepted_cases()
{
    // These sit on the allowed side of the limits refused above: 16384 hex digits make exactly
    // 8192 bytes, and a count of 0 is accepted for a listen without ids where 1 is not. The log
    // command names no endpoint, yet its failure is expected to report 5000.
    return {
        {"largest ids", {"sendto", "4294967295", "4294967295", "65535", "x"}, "4294967295"},
        {"hex ids", {"sendto", "0x10", "0", "0xFFFF"}, "16"},
        {"control id to send", {"sendto", "5", "0", "3"}, "5"},
        {"empty text", {"sendto", "5", "8", "0", ""}, "5"},
        {"longest text", {"sendto", "5", "8", "40", std::string(8192, 't')}, "5"},
        {"longest hex", {"sendto", "5", "8", "40", "-x", std::string(16384, 'F')}, "5"},
        {"send with the longest wait", {"-t", "4294967295", "send", "7", "40", "-x", "00ff"}, "7"},
        {"listen without limits", {"-n", "0", "-t", "0", "listen", "9", "33", "65535"}, "9"},
        {"listen without ids or count", {"-n", "0", "listen", "9"}, "9"},
        {"announce", {"-n", "4294967295", "announce", "9", "20481"}, "9"},
        {"log", {"log"}, "5000"},
    };
}

}  // namespace kqctl
