// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
#include "daemon_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace examples_test {

namespace {

using steady = std::chrono::steady_clock;

// Milliseconds left until deadline, cut down to whole ones and never negative: poll() takes a
// negative time-out as "wait without limit", while 0 makes it look once and return.
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is there on the open descriptors of fds (closing those at
// EOF) until stop() holds, all are closed or the deadline passes.
void pump(std::vector<std::pair<int *, std::string *>> fds, steady::time_point deadline,
          const std::function<bool()> &stop)
{
    // stop() is asked before each round, the first included, so a condition that already holds
    // reads nothing more.
    while (!stop()) {
        std::vector<struct pollfd> p;
        for (auto &f : fds)
            if (*f.first >= 0)
                p.push_back({*f.first, POLLIN, 0});
        // Each descriptor has reached EOF and was set to -1, so nothing more can arrive and poll()
        // would only sleep until the deadline.
        if (p.empty())
            return;
        int rc = poll(p.data(), p.size(), ms_left(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        for (auto &f : fds) {
            if (*f.first < 0)
                continue;
            // p leaves out closed descriptors, so its indexes need not match those of fds. Each
            // descriptor is polled again with no wait instead, which keeps read() from blocking on
            // one pipe while the other has the data.
            struct pollfd q = {*f.first, POLLIN, 0};
            if (poll(&q, 1, 0) != 1)
                continue;
            char chunk[4096];
            ssize_t n = read(*f.first, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The -1 goes through the pointer into the caller's own variable. It marks the
                // descriptor as closed here, so that the caller does not close it a second time.
                close(*f.first);
                *f.first = -1;
                continue;
            }
            f.second->append(chunk, static_cast<size_t>(n));
        }
    }
}

// The build's fallback DNS servers that are loopback addresses: inside the
// namespace dnsmasq answers on them too. Others cannot be reached from the
// namespace (it has no route) and cost nothing.
std::vector<std::string> loopback_fallbacks()
{
    std::vector<std::string> out;
    std::stringstream list(SAMPLE_TEST_FALLBACK_SERVERS);
    std::string item;
    // rfind() from position 0 can match only at the start, so this is a prefix test. The one
    // address left out is already put into the listen list by create().
    while (std::getline(list, item, ','))
        if (item.rfind("127.", 0) == 0 && item != "127.0.0.1")
            out.push_back(item);
    return out;
}

} // namespace

// True only when all seven numbers were read. On false v may be filled in part or not at all, so
// callers test the result before they look at v.
bool status_counts(const std::string &line, unsigned v[7])
{
    return std::sscanf(line.c_str(),
                       "status: captured %u, dropped %u; recorder got %u, missed %u; "
                       "streamer got %u, skipped %u; corrupted %u",
                       &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7;
}

std::vector<std::string> daemon_argv(const std::string &binary, const std::string &config)
{
    std::vector<std::string> argv;
    std::stringstream emulator(SAMPLE_DAEMON_EMULATOR); // words joined by '|'
    std::string word;
    // With an emulator of "emu|-L|/root" the result is emu, -L, /root, binary, config. Empty words
    // are dropped, so a native build gets just the binary and its configuration file.
    while (std::getline(emulator, word, '|'))
        if (!word.empty())
            argv.push_back(word);
    argv.push_back(binary);
    argv.push_back(config);
    return argv;
}

bool cross_build()
{
    return SAMPLE_DAEMON_EMULATOR[0] != '\0';
}

int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                std::string *output, int timeout_ms)
{
    int pipefd[2];
    // O_CLOEXEC closes the pipe's own descriptors at exec; the copies dup2() makes on 1 and 2 do
    // not carry the flag and stay open in the program.
    if (argv.empty() || pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    // Both arrays only point into the strings of argv, env and environ, and both need a closing
    // null pointer for exec. They are filled before fork(), so the child has nothing left to
    // allocate.
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; e++)
        envp.push_back(*e); // the first entry of a name wins
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        execvpe(args[0], args.data(), envp.data());
        // Reached only when exec failed. _exit() skips the exit handlers and the stdio buffers the
        // child inherited from the test program.
        _exit(127);
    }
    // The parent must drop its write end, or read() would never report EOF and each call would
    // last until the time-out.
    close(pipefd[1]);
    testsupport::netns_child child(pid); // killed if it outlives the wait
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    int fd = pipefd[0];
    // The stop condition never holds, so this reads until EOF, which leaves fd at -1, or until the
    // time is up, which leaves it open for the close below.
    pump({{&fd, &text}}, deadline, [] { return false; });
    if (fd >= 0)
        close(fd);
    if (output)
        *output = text;
    // Reading and waiting share one deadline: after 3 s of output with a timeout_ms of 10000,
    // about 7 s are left here. The output was handed over before, so a caller sees it after a
    // time-out too.
    return child.wait(ms_left(deadline));
}

daemon_scene::~daemon_scene()
{
    // dnsmasq is stopped before its surroundings go: the body runs before the members, ns_ among
    // them, are destroyed. The error_code form of remove_all() reports a failed removal without
    // throwing out of the destructor.
    dns_.stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string daemon_scene::create(bool with_dns)
{
    char dir[] = "/tmp/sysutil-example-XXXXXX";
    if (!mkdtemp(dir))
        return std::string("mkdtemp: ") + std::strerror(errno);
    // Stored before the steps that can still fail, so that the destructor removes the folder even
    // when the test is skipped.
    dir_ = dir;
    std::string why;
    ns_ = testsupport::netns::create(&why);
    if (!ns_)
        return "no network namespace: " + why;
    if (!with_dns)
        return "";
    testsupport::dnsmasq_config cfg;
    cfg.listen = {"127.0.0.1"};
    for (const auto &a : loopback_fallbacks())
        cfg.listen.push_back(a);
    // standard_ready() waits for these very addresses. nosuch.test is looked up too but has no
    // record here, which provides the failing lookup.
    cfg.a_records = {{"camera.test", "198.51.100.10"},
                     {"nvr.test", "198.51.100.20"},
                     {"nvr.test", "198.51.100.21"}};
    // dnsmasq is forked from this thread while it is inside the namespace,
    // so it lives there; the readiness probes go there too.
    testsupport::netns::scoped_enter in(*ns_);
    if (!in.ok())
        return "cannot enter the namespace";
    std::string failed = dns_.start(cfg);
    return failed.empty() ? "" : "dnsmasq: " + failed;
}

std::string daemon_scene::write_config(const std::string &text)
{
    // The counter is shared by all scenes of the process, so no call reuses a file name. create()
    // must have set dir_ before. The temporary stream is closed at the end of its statement, so
    // the text is written out before the path is returned.
    static int count;
    std::string path = dir_ + "/daemon" + std::to_string(++count) + ".conf";
    std::ofstream(path) << text;
    return path;
}

daemon_output daemon_scene::run(const std::vector<std::string> &argv,
                                const std::function<bool(const std::string &)> &ready, int sig,
                                int wait_ms)
{
    daemon_output r;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Two pipes, unlike run_command(), because the tests examine standard output line by line and
    // expect standard error to be empty.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    testsupport::netns_child child = ns_->fork_in([&] {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        return 127;
    });
    close(out[1]);
    close(err[1]);
    r.pid = child.pid();
    if (!child.valid()) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    // ready() sees standard output only, but standard error is drained as well: a daemon blocked
    // on a full pipe would never print the awaited lines.
    pump({{&out[0], &r.out}, {&err[0], &r.err}},
         steady::now() + std::chrono::milliseconds(wait_ms), [&] { return ready(r.out); });
    // Asked again because pump() also returns at the deadline or when both pipes are closed.
    // ready() is thus called many times on growing text, and one with side effects must guard them
    // itself.
    r.ready = ready(r.out);
    // Sent even when the awaited output did not come, so that the summary can still be collected
    // for the failure message.
    kill(child.pid(), sig);
    auto deadline = steady::now() + std::chrono::seconds(20);
    pump({{&out[0], &r.out}, {&err[0], &r.err}}, deadline, [] { return false; });
    for (int fd : {out[0], err[0]})
        if (fd >= 0)
            close(fd);
    r.exit_code = child.wait(ms_left(deadline));
    return r;
}

bool has_line(const std::string &out, const std::string &line)
{
    // Whole lines are compared, so a line that has arrived only in part does not match until its
    // rest has been read.
    std::stringstream s(out);
    std::string l;
    while (std::getline(s, l))
        if (l == line)
            return true;
    return false;
}

std::vector<std::string> lines_starting(const std::string &out, const std::string &prefix)
{
    // Matches keep the order of the output, so back() is the latest one.
    std::vector<std::string> found;
    std::stringstream s(out);
    std::string l;
    while (std::getline(s, l))
        if (l.rfind(prefix, 0) == 0)
            found.push_back(l);
    return found;
}

std::string standard_config()
{
    // standard_ready() and expect_standard_run() look for results of these very values, so a
    // change here needs the same change there.
    std::string text = "# written by the test\n"
                       "dns_server = 127.0.0.1\n"
                       "resolve = camera.test\n"
                       "resolve = nvr.test\n"
                       "resolve = nosuch.test\n"
                       "resolve = 192.0.2.7\n"
                       "resolve_interval = 1\n"
                       "status_interval = 1\n"
                       "frame_rate = 100\n"
                       "stream_rate = 10\n"
                       "buffer_kib = 32\n"
                       "osd_text = 前门摄像机 1\n";
    // Every day is armed from 0000 to 2400, so the arming state does not depend on when the test
    // runs.
    for (const char *day :
         {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
        text += std::string("arming_") + day + " = [\"0000-2400\"]\n";
    return text;
}

bool standard_ready(const std::string &out)
{
    for (const char *line : {"dns: camera.test -> 198.51.100.10",
                             // nvr.test has two addresses: the first round
                             // reports one, the next hands out the other
                             // from the cache.
                             "dns: nvr.test -> 198.51.100.20", "dns: nvr.test -> 198.51.100.21",
                             "dns: nosuch.test failed: DNS_ERR_BAD_REPLY (1004)",
                             "dns: 192.0.2.7 -> 192.0.2.7", "osd: round trip ok"})
        if (!has_line(out, line))
            return false;
    if (lines_starting(out, "arming: armed (").empty())
        return false;
    auto status = lines_starting(out, "status: ");
    unsigned v[7];
    // The order matters: back() needs a line to exist, and v holds values only once
    // status_counts() succeeded. A status line read halfway fails to parse and just means "not
    // yet". 20 recorder frames and 3 streamer frames are enough, 19 and 3 are not.
    return !status.empty() && status_counts(status.back(), v) && v[2] >= 20 && v[4] >= 3;
}

void expect_video_summary(const daemon_output &run)
{
    unsigned published = 0, dropped = 0, got = 0, missed = 0, bad = 0, last = 0, late = 0;
    auto capture = lines_starting(run.out, "capture: ");
    // A failed ASSERT leaves only this function; the caller carries on with its own checks.
    ASSERT_EQ(capture.size(), 1u);
    ASSERT_EQ(std::sscanf(capture[0].c_str(), "capture: published %u frames, dropped %u",
                          &published, &dropped),
              2);
    // Every frame is counted once, published or dropped; each consumer saw a
    // gapless numbering (what it got plus what it missed is the last frame
    // it saw) and no unit was damaged while it held it. Frames lapped while
    // they were read (late) are among the missed ones.
    struct {
        const char *prefix, *format;
    } consumers[] = {
        {"recorder: ", "recorder: got %u frames, missed %u, corrupted %u, last frame %u, late %u"},
        {"streamer: ", "streamer: got %u frames, skipped %u, corrupted %u, last frame %u, late %u"},
    };
    for (const auto &c : consumers) {
        SCOPED_TRACE(c.prefix);
        auto line = lines_starting(run.out, c.prefix);
        ASSERT_EQ(line.size(), 1u);
        ASSERT_EQ(std::sscanf(line[0].c_str(), c.format, &got, &missed, &bad, &last, &late), 5);
        EXPECT_GT(got, 0u);
        EXPECT_EQ(bad, 0u);
        // For example, got 90 and missed 10 require last frame 100. With 97 published and 3
        // dropped the next check allows that 100 but not 101.
        EXPECT_EQ(got + missed, last);
        EXPECT_LE(last, published + dropped);
        EXPECT_LE(late, missed);
    }
}

void expect_standard_run(const daemon_output &run, int sig)
{
    SCOPED_TRACE("daemon output:\n" + run.out + "\nstandard error:\n" + run.err);
    EXPECT_TRUE(run.ready) << "the awaited lines did not all come";
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "") << "no warning, no sanitizer report";

    // The text round trip, byte for byte.
    EXPECT_TRUE(has_line(run.out, "osd: text \"前门摄像机 1\" (7 characters)"));
    // Five Chinese characters, a space and a digit: 5 * 3 + 2 = 17 bytes in UTF-8 and 5 * 2 + 2 =
    // 12 bytes in GB2312.
    EXPECT_TRUE(has_line(run.out, "osd: utf-8 E5898DE997A8E69184E5838FE69CBA2031"));
    EXPECT_TRUE(has_line(run.out, "osd: gb2312 C7B0C3C5C9E3CFF1BBFA2031"));
    EXPECT_TRUE(has_line(run.out, "osd: back to utf-8 E5898DE997A8E69184E5838FE69CBA2031"));
    // Armed all week: reported once, at start, and never changed.
    EXPECT_EQ(lines_starting(run.out, "arming: ").size(), 1u);

    // A clean stop: the signal seen, the threads' summary, the end.
    const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_TRUE(has_line(run.out, std::string("sample_daemon: ") + name + " received, stopping"));
    EXPECT_TRUE(has_line(run.out, "sample_daemon: stopped"));
    expect_video_summary(run);

    // The total in the summary must equal the number of failure lines printed during the run,
    // whatever number of rounds there was time for.
    EXPECT_TRUE(has_line(run.out, "dns: nosuch.test resolved 0 times, failed " +
                                      std::to_string(
                                          lines_starting(run.out, "dns: nosuch.test failed:")
                                              .size()) +
                                      " times"));
    // The loop's wake-up socket file went with the daemon.
    std::string wake = "/tmp/inet_triger_" + std::to_string(run.pid);
    EXPECT_NE(access(wake.c_str(), F_OK), 0) << wake << " was left behind";
}

} // namespace examples_test
