// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// kquibctl's input checks on this machine (and through qemu-user in a cross
// build): every refused command line exits 2 with its reason and the
// usage before the bus is touched, help goes to stdout, and accepted
// command lines get as far as creating the endpoint, whose failure here
// (no kquib module serves the bus) is reported with the system's reason.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <sstream>

#include <gtest/gtest.h>

#include "kquib/kquib_version.h"
#include "kquib/kquib_wire.h"
#include "kquibctl_cases.h"

namespace {

std::vector<std::string> tool()
{
    std::vector<std::string> argv;
    std::stringstream emulator(KQUIBCTL_EMULATOR);
    for (std::string word; std::getline(emulator, word, '|');)
        if (!word.empty())
            argv.push_back(word);
    argv.push_back(KQUIBCTL_PATH);
    return argv;
}

bool bus_served_here()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

TEST(Kquibctl, RefusesBadCommandLinesBeforeTouchingTheBus)
{
    for (const kqctl::Case &c : kqctl::refused_cases()) {
        SCOPED_TRACE(c.name);
        kqctl::ToolResult r = kqctl::run_tool(tool(), c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kquibctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(kqctl::usage_start), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot be endpoint"), std::string::npos) << r.err;
    }
}

TEST(Kquibctl, HelpGoesToStdoutAndSucceeds)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-n", "3", "--help", "listen"}}) {
        SCOPED_TRACE(args[0]);
        kqctl::ToolResult r = kqctl::run_tool(tool(), args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(kqctl::usage_start, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("sendto <endpoint> <dst> <id>"), std::string::npos);
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Output that cannot be written is a failure: exit 1, and stderr says so.
TEST(Kquibctl, OutputThatCannotBeWrittenFails)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    int e[2];
    ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
    std::vector<std::string> all = tool();
    all.push_back("--help");
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0 || dup2(e[1], 2) < 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(e[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(e[0], buf, sizeof buf)) > 0;)
        err.append(buf, size_t(n));
    close(e[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "kquibctl: cannot write the output: No space left on device\n");
}

// The version of the headers it was built with, on stdout, before any
// command is looked at.
TEST(Kquibctl, VersionGoesToStdoutAndSucceeds)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"-t", "1", "--version", "listen"}}) {
        SCOPED_TRACE(args[0]);
        kqctl::ToolResult r = kqctl::run_tool(tool(), args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "kquibctl " KQUIB_VERSION_STRING "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Kquibctl, AcceptedCommandLinesSayWhyTheEndpointCouldNotBeCreated)
{
    if (bus_served_here())
        GTEST_SKIP() << "a kquib module serves the bus here: these command lines would run";
    for (const kqctl::Accepted &c : kqctl::accepted_cases()) {
        SCOPED_TRACE(c.name);
        kqctl::ToolResult r = kqctl::run_tool(tool(), c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string want = std::string("kquibctl: cannot be endpoint ") + c.endpoint + ": ";
        ASSERT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        // The system's reason, one line, and no guess after it.
        std::string reason = r.err.substr(want.size());
        EXPECT_GT(reason.size(), 2u);
        EXPECT_EQ(reason.find('\n'), reason.size() - 1) << r.err;
        EXPECT_EQ(reason.find('?'), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
