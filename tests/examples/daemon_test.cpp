// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The sample daemon run for real: in a network namespace of its own, with
// a dnsmasq of its own, stopped by a signal.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_run.h"

namespace {

using examples_test::daemon_output;
using examples_test::daemon_scene;
using examples_test::has_line;

std::vector<std::string> daemon_argv(const std::string &config)
{
    return examples_test::daemon_argv(SAMPLE_DAEMON, config);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, ResolvesStreamsConvertsAndStopsCleanly)
{
    daemon_scene scene;
    std::string why = scene.create(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    daemon_output run = scene.run(daemon_argv(scene.write_config(examples_test::standard_config())),
                                  examples_test::standard_ready, GetParam());
    examples_test::expect_standard_run(run, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Daemon, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// The provider reads the server list from the file at every lookup: with no
// server the lookups fail by name (a literal address needs none), and a
// server added while the daemon runs is used from the next round on.
TEST(Daemon, ServerListIsReadAgainAtEveryLookup)
{
    daemon_scene scene;
    std::string why = scene.create(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string config = scene.write_config("resolve = camera.test\n"
                                            "resolve = 192.0.2.7\n"
                                            "resolve_interval = 1\n"
                                            "status_interval = 60\n");
    bool added = false;
    daemon_output run = scene.run(daemon_argv(config), [&](const std::string &out) {
        if (!added && has_line(out, "dns: camera.test failed: DNS_ERR_NO_SERVER (1001)")) {
            std::ofstream(config, std::ios::app) << "dns_server = 127.0.0.1\n";
            added = true;
        }
        return added && has_line(out, "dns: camera.test -> 198.51.100.10");
    }, SIGTERM);
    SCOPED_TRACE("daemon output:\n" + run.out + "\nstandard error:\n" + run.err);
    EXPECT_TRUE(added);
    EXPECT_TRUE(run.ready);
    EXPECT_TRUE(has_line(run.out, "dns: 192.0.2.7 -> 192.0.2.7"));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
}

// A streamer that holds each frame for most of the 64 frames a hold lasts
// (50 frames per send), while the writer comes round the small data area
// every 16 frames or so: the hold alone keeps the writer off the frame,
// and no consumer ever counts a damaged one.
TEST(Daemon, StreamerHoldingFramesNearTheLimitSeesNoDamage)
{
    daemon_scene scene;
    std::string why = scene.create(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string config = scene.write_config("frame_rate = 50\n"
                                            "stream_rate = 1\n"
                                            "buffer_kib = 64\n"
                                            "status_interval = 1\n");
    daemon_output run = scene.run(daemon_argv(config), [](const std::string &out) {
        auto status = examples_test::lines_starting(out, "status: ");
        unsigned v[7];
        return !status.empty() && examples_test::status_counts(status.back(), v) && v[4] >= 3;
    }, SIGTERM);
    SCOPED_TRACE("daemon output:\n" + run.out + "\nstandard error:\n" + run.err);
    EXPECT_TRUE(run.ready) << "the streamer did not send three frames";
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    examples_test::expect_video_summary(run);
    unsigned got = 0, skipped = 0;
    auto streamer = examples_test::lines_starting(run.out, "streamer: ");
    ASSERT_EQ(streamer.size(), 1u);
    ASSERT_EQ(std::sscanf(streamer[0].c_str(), "streamer: got %u frames, skipped %u", &got,
                          &skipped),
              2);
    EXPECT_GE(skipped, 9 * got) << "each send held its frame for a whole second";
}

// A configuration the daemon cannot use ends it at once, before it touches
// the network, naming the file, the line and the key.
TEST(Daemon, BadConfigurationIsRefusedWithFileAndLine)
{
    char dir[] = "/tmp/sysutil-example-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/bad.conf";
    std::string many_servers, many_names;
    for (int i = 0; i < 4; i++)
        many_servers += "dns_server = 127.0.0." + std::to_string(i + 1) + "\n";
    for (int i = 0; i < 9; i++)
        many_names += "resolve = n" + std::to_string(i) + ".test\n";
    struct {
        std::string text, message;
    } cases[] = {
        {"# comment\nframe_rat = 100\n", ":2: unknown key 'frame_rat'"},
        {"frame_rate = 0\n", ":1: bad value 'frame_rate'"},
        {"frame_rate = 25fps\n", ":1: bad value 'frame_rate'"},
        {"dns_server = 999.1.1.1\n", ":1: bad value 'dns_server'"},
        {"resolve = " + std::string(128, 'a') + "\n", ":1: bad value 'resolve'"},
        {many_servers, ":4: too many servers 'dns_server'"},
        {many_names, ":9: too many names 'resolve'"},
        {"\njust words\n", ":2: not a 'key = value' line"},
        {"osd_text = " + std::string(600, 'x') + "\n", ":1: line too long"},
        {"frame_rate = 1000\nstream_rate = 10\n", ": stream_rate too low for frame_rate"},
        // The streamer's hold must end within the 64 frames a hold lasts.
        {"frame_rate = 62\nstream_rate = 1\n", ": stream_rate too low for frame_rate"},
        {"frame_rate = 525\nstream_rate = 10\n", ": stream_rate too low for frame_rate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::ofstream(path, std::ios::trunc) << c.text;
        std::string out;
        EXPECT_EQ(examples_test::run_command(daemon_argv(path), {}, &out, 10000), 1);
        EXPECT_NE(out.find("sample_daemon: " + path + c.message), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(examples_test::run_command(daemon_argv(path + ".missing"), {}, &out, 10000), 1);
    EXPECT_NE(out.find("cannot read " + path + ".missing"), std::string::npos) << out;
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
