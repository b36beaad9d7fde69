// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The shell command runner, run for real: /bin/sh starts, the commands
// report what they inherited (descriptors, signal mask and dispositions)
// into files that the test reads back. What the runner itself hands over
// at exec is also seen on its own, through a probe exec'd in the shell's
// place. Signal actions, the signal mask and RLIMIT_NOFILE are
// process-wide: every test puts them back.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sys/syscmd_internal.h"
#include "syscmd.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class temp_dir {
public:
    temp_dir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/syscmd_test.XXXXXX";
        char *p = mkdtemp(tmpl.data());
        if (p)
            path_ = p;
    }
    ~temp_dir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Saves a signal's action and puts it back at the end of the scope.
class action_scope {
public:
    explicit action_scope(int sig) : sig_(sig) { sigaction(sig_, nullptr, &old_); }
    ~action_scope() { sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_;
};

class mask_scope {
public:
    mask_scope() { pthread_sigmask(SIG_SETMASK, nullptr, &old_); }
    ~mask_scope() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

class nofile_scope {
public:
    nofile_scope() { getrlimit(RLIMIT_NOFILE, &old_); }
    ~nofile_scope() { setrlimit(RLIMIT_NOFILE, &old_); }
    const struct rlimit &old() const { return old_; }

private:
    struct rlimit old_;
};

volatile sig_atomic_t caught[NSIG];

void count_signal(int sig)
{
    caught[sig] = caught[sig] + 1;
}

void install_counter(int sig, int flags = SA_RESTART)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
    caught[sig] = 0;
}

void (*current_handler(int sig))(int)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

bool blocked_now(int sig)
{
    sigset_t set;
    pthread_sigmask(SIG_SETMASK, nullptr, &set);
    return sigismember(&set, sig) == 1;
}

// No child of this process is left, running or unreaped.
void expect_no_children()
{
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The ignored-signal mask of a command ("SigIgn" of /proc/self/status),
// the command put into `form` in place of its %s.
unsigned long long command_ignored_signals(const temp_dir &dir, const char *form = "%s")
{
    std::string out = dir.file("status");
    std::string grep = "grep '^SigIgn:' /proc/self/status > '" + out + "'";
    std::string cmd = form;
    cmd.replace(cmd.find("%s"), 2, grep);
    EXPECT_EQ(orvo_system(cmd.c_str()), ORVO_SYSTEM_OK);
    std::istringstream in(read_file(out));
    std::string name, hex;
    EXPECT_TRUE(in >> name >> hex) << read_file(out);
    return std::strtoull(hex.c_str(), nullptr, 16);
}

bool in_mask(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1u;
}

// busybox's sh ignores SIGQUIT itself and execs the last simple command of
// `sh -c` in its own place without giving SIGQUIT back its inherited
// action: such a command starts with SIGQUIT ignored. dash and bash hand
// on what they inherited.
bool shell_is_busybox()
{
    char real[PATH_MAX];
    if (!realpath("/bin/sh", real))
        return false;
    const char *base = std::strrchr(real, '/');
    return std::strcmp(base ? base + 1 : real, "busybox") == 0;
}

// What a program exec'd by the runner was handed, as the probe recorded it.
struct exec_state {
    std::vector<std::string> args;
    std::set<int> ignored, blocked, fds;
};

std::set<int> numbers(std::istringstream &line)
{
    std::set<int> v;
    int n;
    while (line >> n)
        v.insert(n);
    return v;
}

bool read_exec_state(const std::string &path, exec_state *st)
{
    std::ifstream in(path);
    std::string line;
    bool complete = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "arg")
            st->args.push_back(line.substr(4));
        else if (key == "ignored")
            st->ignored = numbers(words);
        else if (key == "blocked")
            st->blocked = numbers(words);
        else if (key == "fds") {
            st->fds = numbers(words);
            complete = true;
        }
    }
    return complete;
}

// Whether this machine can start the probe at all: a test program run by
// qemu-user cannot exec another target program (the kernel does not know
// the format), and the runner then fails in the same way.
bool probe_starts(std::string *why)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(SYSCMD_EXEC_PROBE, "sh", static_cast<char *>(nullptr));
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        *why = "cannot create a process";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        *why = "this machine cannot exec a target program from a target program (ENOEXEC; "
               "under qemu-user only the test program itself is emulated)";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        *why = std::string("cannot exec ") + SYSCMD_EXEC_PROBE;
        return false;
    }
    return true;
}

TEST(OrvoSystem, ExitStatusIsNotReported)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string ran = dir.file("ran");
    const struct {
        const char *name;
        std::string cmd;
    } cases[] = {
        {"exit 0", "echo ran > '" + ran + "'; exit 0"},
        {"exit 3", "echo ran > '" + ran + "'; exit 3"},
        {"missing program", "echo ran > '" + ran + "'; /nonexistent/orvo-no-such-program 2>/dev/null"},
        {"killed by a signal", "echo ran > '" + ran + "'; kill -KILL $$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(ran.c_str());
        EXPECT_EQ(orvo_system(c.cmd.c_str()), ORVO_SYSTEM_OK);
        EXPECT_EQ(read_file(ran), "ran\n") << "the command did not run to its end";
        expect_no_children();
    }
}

TEST(OrvoSystem, RunsTheLineThroughTheShellWithTheEnvironment)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    setenv("ORVO_SYSTEM_TEST_VALUE", "seen by the command", 1);
    std::string out = dir.file("out");
    std::string cmd = "printf '%s|' \"$ORVO_SYSTEM_TEST_VALUE\" > '" + out + "'; printf 'a b c\\n' | wc -w >> '" + out + "'";
    EXPECT_EQ(orvo_system(cmd.c_str()), ORVO_SYSTEM_OK);
    unsetenv("ORVO_SYSTEM_TEST_VALUE");
    EXPECT_EQ(read_file(out), "seen by the command|3\n");
}

TEST(OrvoSystem, NullCommandIsRefused)
{
    errno = 0;
    EXPECT_EQ(orvo_system(nullptr), ORVO_SYSTEM_ERR);
    EXPECT_EQ(errno, EINVAL);
}

TEST(OrvoSystem, InterruptAndQuitAreIgnoredWhileWaitingThenHandlersReturn)
{
    action_scope keep_int(SIGINT), keep_quit(SIGQUIT);
    install_counter(SIGINT);
    install_counter(SIGQUIT);

    // The shell's parent is the calling process.
    EXPECT_EQ(orvo_system("kill -INT $PPID && kill -QUIT $PPID"), ORVO_SYSTEM_OK);
    EXPECT_EQ(caught[SIGINT], 0);
    EXPECT_EQ(caught[SIGQUIT], 0);
    EXPECT_EQ(current_handler(SIGINT), count_signal);
    EXPECT_EQ(current_handler(SIGQUIT), count_signal);

    raise(SIGINT);
    raise(SIGQUIT);
    EXPECT_EQ(caught[SIGINT], 1);
    EXPECT_EQ(caught[SIGQUIT], 1);
}

// The shell clears its signal mask when it starts, so the mask is checked
// in the caller only.
TEST(OrvoSystem, SignalMaskIsTheCallersAfterwards)
{
    const struct {
        const char *name;
        std::vector<int> blocked;
    } cases[] = {
        {"nothing blocked", {}},
        {"SIGUSR1 blocked", {SIGUSR1}},
        {"SIGCHLD already blocked", {SIGCHLD, SIGTERM}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mask_scope keep;
        sigset_t set;
        sigemptyset(&set);
        for (int sig : c.blocked)
            sigaddset(&set, sig);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &set, nullptr), 0);

        EXPECT_EQ(orvo_system("true"), ORVO_SYSTEM_OK);
        for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT}) {
            bool want = std::find(c.blocked.begin(), c.blocked.end(), sig) != c.blocked.end();
            EXPECT_EQ(blocked_now(sig), want) << "signal " << sig;
        }
    }
}

TEST(OrvoSystem, CommandGetsTheCallersDispositions)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // SIGHUP, SIGINT and SIGQUIT have the same numbers everywhere, also for
    // a command that runs natively beside an emulated test.
    action_scope keep_int(SIGINT), keep_quit(SIGQUIT), keep_hup(SIGHUP);

    // Caught in the caller: default in the command (as after any exec),
    // but for SIGQUIT in a lone command run by busybox's sh.
    install_counter(SIGINT);
    install_counter(SIGQUIT);
    install_counter(SIGHUP);
    unsigned long long ignored = command_ignored_signals(dir);
    EXPECT_FALSE(in_mask(ignored, SIGINT));
    EXPECT_EQ(in_mask(ignored, SIGQUIT), shell_is_busybox());
    EXPECT_FALSE(in_mask(ignored, SIGHUP));
    // A command that the shell starts as a child of its own, or execs by
    // name, gets the default with every shell.
    for (const char *form : {"%s; true", "exec %s"}) {
        SCOPED_TRACE(form);
        ignored = command_ignored_signals(dir, form);
        EXPECT_FALSE(in_mask(ignored, SIGINT));
        EXPECT_FALSE(in_mask(ignored, SIGQUIT));
        EXPECT_FALSE(in_mask(ignored, SIGHUP));
    }

    // Ignored in the caller: ignored in the command, and still afterwards.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    ignored = command_ignored_signals(dir);
    EXPECT_TRUE(in_mask(ignored, SIGINT));
    EXPECT_EQ(in_mask(ignored, SIGQUIT), shell_is_busybox());
    EXPECT_TRUE(in_mask(ignored, SIGHUP));
    EXPECT_EQ(current_handler(SIGINT), SIG_IGN);
    EXPECT_EQ(current_handler(SIGQUIT), count_signal);
}

// What the runner hands the program it execs, seen without a shell: the
// probe takes the shell's place. Ignored SIGINT and SIGQUIT (and any other
// ignored signal) stay ignored, caught ones are at their default, the
// signal mask is the caller's own (SIGCHLD blocked only where the caller
// had blocked it), and only descriptors 0, 1 and 2 are open.
TEST(OrvoSystem, ExecHandsOnTheCallersDispositionsAndMask)
{
    std::string why;
    if (!probe_starts(&why))
        GTEST_SKIP() << "skipped: " << why;
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string out = dir.file("probe");
    action_scope keep_int(SIGINT), keep_quit(SIGQUIT), keep_hup(SIGHUP);
    enum action { caught, ignored, dfl };
    const struct {
        const char *name;
        action int_action, quit_action, hup_action;
        std::vector<int> blocked;
    } cases[] = {
        {"all caught, nothing blocked", caught, caught, caught, {}},
        {"interrupt and hang-up ignored, SIGUSR1 blocked", ignored, caught, ignored, {SIGUSR1}},
        {"quit ignored, SIGCHLD and SIGTERM blocked", dfl, ignored, dfl, {SIGCHLD, SIGTERM}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mask_scope keep_mask;
        const std::pair<int, action> actions[] = {
            {SIGINT, c.int_action}, {SIGQUIT, c.quit_action}, {SIGHUP, c.hup_action}};
        for (const auto &[sig, a] : actions) {
            if (a == caught)
                install_counter(sig);
            else
                signal(sig, a == ignored ? SIG_IGN : SIG_DFL);
        }
        sigset_t set;
        sigemptyset(&set);
        for (int sig : c.blocked)
            sigaddset(&set, sig);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &set, nullptr), 0);
        int extra = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); // without close-on-exec
        ASSERT_GE(extra, 3);

        unlink(out.c_str());
        sysutil::set_shell_path(SYSCMD_EXEC_PROBE);
        EXPECT_EQ(orvo_system(out.c_str()), ORVO_SYSTEM_OK);
        sysutil::set_shell_path(nullptr);
        close(extra);

        exec_state st;
        ASSERT_TRUE(read_exec_state(out, &st)) << "the probe left no record:\n" << read_file(out);
        EXPECT_EQ(st.args, (std::vector<std::string>{"sh", "-c", out}));
        for (const auto &[sig, a] : actions)
            EXPECT_EQ(st.ignored.count(sig), a == ignored ? 1u : 0u) << "signal " << sig;
        EXPECT_EQ(st.blocked, std::set<int>(c.blocked.begin(), c.blocked.end()));
        EXPECT_EQ(st.fds, (std::set<int>{0, 1, 2}));
    }
}

// What a device whose /bin/sh is busybox sees (syscmd.h): busybox's sh,
// put in the shell's place, runs a lone command with SIGQUIT ignored even
// though the caller catches it; a command it starts as a child, or one
// started with "exec", has SIGQUIT at its default.
TEST(OrvoSystem, BusyboxShellRunsALoneCommandWithQuitIgnored)
{
    std::string busybox;
    for (const char *p : {"/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"})
        if (access(p, X_OK) == 0) {
            busybox = p;
            break;
        }
    if (busybox.empty())
        GTEST_SKIP() << "skipped: no busybox on this machine";
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    action_scope keep_int(SIGINT), keep_quit(SIGQUIT);
    install_counter(SIGINT);
    install_counter(SIGQUIT);
    const struct {
        const char *form;
        bool quit_ignored;
    } cases[] = {{"%s", true}, {"%s; true", false}, {"exec %s", false}};
    sysutil::set_shell_path(busybox.c_str()); // run as "sh", busybox is its sh
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        unsigned long long ignored = command_ignored_signals(dir, c.form);
        EXPECT_FALSE(in_mask(ignored, SIGINT));
        EXPECT_EQ(in_mask(ignored, SIGQUIT), c.quit_ignored);
    }
    sysutil::set_shell_path(nullptr);
}

// A signal that interrupts the wait does not end it: the command is
// waited for to its end and reaped.
TEST(OrvoSystem, InterruptedWaitIsResumed)
{
    action_scope keep(SIGUSR1);
    install_counter(SIGUSR1, /*flags=*/0); // no SA_RESTART: waitpid fails with EINTR
    EXPECT_EQ(orvo_system("kill -USR1 $PPID"), ORVO_SYSTEM_OK);
    EXPECT_EQ(caught[SIGUSR1], 1);
    expect_no_children();
}

int fail_close_from(unsigned)
{
    errno = ENOSYS;
    return -1;
}

// Descriptors opened without close-on-exec, at a low number and at the
// highest the limit allows, must not reach the command: with the one-call
// close of current kernels, with the descriptor directory that old ones
// fall back to, and with the per-descriptor loop for a system without
// /proc; each with the descriptor limit at its usual value and at the
// hard limit, and with the soft limit lowered below the highest one after
// it was opened.
TEST(OrvoSystem, CommandSeesOnlyStandardDescriptors)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string marker = dir.file("marker");
    const std::string listing = dir.file("fds");
    nofile_scope keep_limit;

    enum { close_range, fd_dir, loop };
    const struct {
        const char *name;
        bool raise_limit;
        int method;
        bool lower_after = false;
    } cases[] = {
        {"close_range, usual limit", false, close_range},
        {"close_range, hard limit", true, close_range},
        {"descriptor directory, usual limit", false, fd_dir},
        {"descriptor directory, hard limit", true, fd_dir},
        {"loop, usual limit", false, loop},
        {"loop, hard limit", true, loop},
        {"close_range, soft limit lowered", true, close_range, true},
        {"descriptor directory, soft limit lowered", true, fd_dir, true},
        {"loop, soft limit lowered", true, loop, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct rlimit lim = keep_limit.old();
        if (c.raise_limit) {
            lim.rlim_cur = lim.rlim_max;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        }
        int low = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(low, 3);
        int top = static_cast<int>(lim.rlim_cur > 1 << 30 ? 1 << 30 : lim.rlim_cur) - 1;
        ASSERT_EQ(dup2(low, top), top) << strerror(errno);
        int mid = dup2(low, 100);
        ASSERT_EQ(mid, 100);
        if (c.lower_after) {
            struct rlimit lowered = lim;
            lowered.rlim_cur = 64;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        }
        if (c.method != close_range)
            sysutil::set_close_from(fail_close_from);
        if (c.method == loop)
            sysutil::set_fd_dir("/nonexistent/fd");

        std::string cmd = "ls -l /proc/self/fd > '" + listing + "'";
        EXPECT_EQ(orvo_system(cmd.c_str()), ORVO_SYSTEM_OK);
        sysutil::set_close_from(nullptr);
        sysutil::set_fd_dir(nullptr);
        close(low);
        close(mid);
        close(top);
        setrlimit(RLIMIT_NOFILE, &keep_limit.old());

        // "lrwx------ 1 root root 64 <date> 3 -> /path"; ls adds its own
        // descriptor for the directory it lists.
        std::string text = read_file(listing);
        std::istringstream in(text);
        std::string line;
        std::set<int> fds;
        while (std::getline(in, line)) {
            auto arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            std::string target = line.substr(arrow + 4);
            auto space = line.rfind(' ', arrow - 1);
            int fd = std::atoi(line.substr(space + 1, arrow - space - 1).c_str());
            fds.insert(fd);
            EXPECT_NE(target, marker) << "descriptor " << fd << " reached the command";
            if (fd > 2) {
                EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
            }
        }
        EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << text;
        EXPECT_FALSE(fds.count(100)) << text;
        EXPECT_FALSE(fds.count(top)) << text;
        EXPECT_LE(fds.size(), 4u) << text;
    }
}

pid_t fail_spawn(const sysutil::shell_child *c)
{
    // The state the child would be created in.
    EXPECT_EQ(current_handler(SIGINT), SIG_IGN);
    EXPECT_EQ(current_handler(SIGQUIT), SIG_IGN);
    EXPECT_TRUE(blocked_now(SIGCHLD));
    EXPECT_STREQ(c->argv[0], "sh");
    EXPECT_STREQ(c->argv[1], "-c");
    EXPECT_STREQ(c->argv[2], "true");
    EXPECT_EQ(c->argv[3], nullptr);
    EXPECT_EQ(c->old_int.sa_handler, count_signal);
    EXPECT_FALSE(sigismember(&c->mask, SIGCHLD));
    errno = EAGAIN;
    return -1;
}

TEST(OrvoSystem, FailedProcessCreationRestoresEverything)
{
    action_scope keep_int(SIGINT), keep_quit(SIGQUIT);
    install_counter(SIGINT);
    install_counter(SIGQUIT);
    sysutil::set_spawn_shell(fail_spawn);
    errno = 0;
    int r = orvo_system("true");
    int err = errno;
    sysutil::set_spawn_shell(nullptr);
    EXPECT_EQ(r, ORVO_SYSTEM_ERR);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(current_handler(SIGINT), count_signal);
    EXPECT_EQ(current_handler(SIGQUIT), count_signal);
    EXPECT_FALSE(blocked_now(SIGCHLD));
}

TEST(OrvoSystem, SeamRestoresTheRealFunctions)
{
    sysutil::spawn_shell_fn real_spawn = sysutil::set_spawn_shell(fail_spawn);
    EXPECT_NE(real_spawn, fail_spawn);
    EXPECT_EQ(sysutil::set_spawn_shell(nullptr), fail_spawn);
    EXPECT_EQ(sysutil::set_spawn_shell(nullptr), real_spawn);
    sysutil::close_from_fn real_close = sysutil::set_close_from(fail_close_from);
    EXPECT_EQ(sysutil::set_close_from(nullptr), fail_close_from);
    EXPECT_EQ(sysutil::set_close_from(nullptr), real_close);
    EXPECT_STREQ(sysutil::set_fd_dir("/x"), "/proc/self/fd");
    EXPECT_STREQ(sysutil::set_fd_dir(nullptr), "/x");
    EXPECT_STREQ(sysutil::set_shell_path("/x"), "/bin/sh");
    EXPECT_STREQ(sysutil::set_shell_path(nullptr), "/x");
}

} // namespace
