// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// The installed package is enough to build a program: the project's build
// is installed into a staging area, the sample daemon's sources are copied
// out of the tree and built against nothing but what was installed (the
// CMake package, sysutil.pc through CMake, and sysutil.pc on a plain
// compiler command line), and each program so built is run for real.
//
// Two staging forms, as firmware builds use them: the CMake package from
// `cmake --install --prefix <dir>` (it is relocatable), sysutil.pc from
// `DESTDIR=<sysroot> cmake --install` read with PKG_CONFIG_SYSROOT_DIR.
//
// The bus daemon example (examples/bus_daemon) is built the same ways
// against both installed libraries, libsysutil and libkquib. Here it can
// only show that it runs and says why it cannot join the bus (no kquib
// module serves it on this machine); the qemu guest runs it for real.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_run.h"

namespace fs = std::filesystem;

#ifndef SAMPLE_INSTALLS_KQUIBCTL
#define SAMPLE_INSTALLS_KQUIBCTL 0
#endif

#if SAMPLE_HAVE_KQUIB
#include "kquib/kquib_wire.h"
#else
#define SAMPLE_HAVE_KQUIB 0
#define KQUIB_NETLINK_PROTO 30
#endif

namespace {

using examples_test::run_command;

constexpr int build_timeout_ms = 240000;

// One staging prefix for the whole program: installing is the step every
// build way shares.
class InstalledPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/sysutil-package-XXXXXX";
        if (!mkdtemp(dir)) {
            install_error_ = "mkdtemp failed";
            return;
        }
        root_ = dir;
        std::string out;
        int rc = run_command({SAMPLE_CMAKE, "--install", SAMPLE_PROJECT_BINARY_DIR, "--prefix",
                              prefix()},
                             {}, &out, build_timeout_ms);
        if (rc != 0) {
            install_error_ = "cmake --install --prefix failed (" + std::to_string(rc) + "):\n" + out;
            return;
        }
        rc = run_command({SAMPLE_CMAKE, "--install", SAMPLE_PROJECT_BINARY_DIR},
                         {"DESTDIR=" + sysroot()}, &out, build_timeout_ms);
        if (rc != 0) {
            install_error_ = "DESTDIR=... cmake --install failed (" + std::to_string(rc) + "):\n" + out;
            return;
        }
        // The sources only, out of the tree, so that nothing can reach the
        // project's own headers by a relative path.
        const fs::path examples = SAMPLE_EXAMPLES_DIR;
        for (const auto &[from, to] :
             {std::pair{examples, src()}, std::pair{examples / "bus_daemon", busd_src()}}) {
            fs::create_directories(to);
            for (const auto &e : fs::directory_iterator(from))
                if (e.is_regular_file())
                    fs::copy_file(e.path(), to / e.path().filename());
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }
    void SetUp() override { ASSERT_EQ(install_error_, ""); }

    static std::string prefix() { return root_ + "/prefix"; }
    static std::string sysroot() { return root_ + "/sysroot"; }
    static fs::path src() { return root_ + "/src"; }
    static fs::path busd_src() { return root_ + "/src-bus-daemon"; }
    static std::string libdir() { return prefix() + "/" SAMPLE_INSTALL_LIBDIR; }
    static std::string sysroot_libdir()
    {
        return sysroot() + SAMPLE_INSTALL_PREFIX "/" SAMPLE_INSTALL_LIBDIR;
    }
    static std::vector<std::string> pkg_config_env()
    {
        return {"PKG_CONFIG_SYSROOT_DIR=" + sysroot(),
                "PKG_CONFIG_PATH=" + sysroot_libdir() + "/pkgconfig"};
    }
    static std::string build_dir(const std::string &name) { return root_ + "/build-" + name; }

    // The flags the library was built with that a program linking it must
    // share (the sanitizer runtimes), plus strict warnings.
    static std::string c_flags() { return std::string(SAMPLE_SAN_FLAGS) + " -Werror"; }

    // The program finds each of `libs` in lib_dir, the staged libraries,
    // not the build tree's (where ldd can tell: not in a cross build).
    static void expect_loads(const std::string &binary, const std::string &lib_dir,
                             std::initializer_list<const char *> libs)
    {
        std::string ldd;
        if (examples_test::cross_build() || run_command({"ldd", binary}, {}, &ldd, 10000) != 0)
            return;
        for (const std::string lib : libs) {
            const std::string key = lib + " => ";
            size_t at = ldd.find(key);
            ASSERT_NE(at, std::string::npos) << ldd;
            at += key.size();
            std::error_code ec;
            const std::string found = ldd.substr(at, ldd.find(' ', at) - at);
            EXPECT_TRUE(fs::equivalent(found, lib_dir + "/" + lib, ec)) << ldd;
        }
    }

    // Runs the built daemon in a namespace of its own with the standard
    // configuration and checks it as the in-project one is checked.
    static void run_for_real(const std::string &binary, const std::string &lib_dir)
    {
        SCOPED_TRACE(binary);
        ASSERT_NO_FATAL_FAILURE(expect_loads(binary, lib_dir, {"libsysutil.so.1"}));
        examples_test::daemon_scene scene;
        std::string why = scene.create(true);
        if (!why.empty())
            GTEST_SKIP() << "built; not run: " << why;
        auto run = scene.run(
            examples_test::daemon_argv(binary, scene.write_config(examples_test::standard_config())),
            examples_test::standard_ready, SIGTERM);
        examples_test::expect_standard_run(run, SIGTERM);
    }

    // A cross build searches only below its find roots: the project's
    // toolchain file plus the staging areas as roots, as a firmware build
    // system's toolchain file names its staging directory.
    static std::string staging_toolchain()
    {
        std::string path = root_ + "/toolchain.cmake";
        std::ofstream(path) << "include(\"" SAMPLE_TOOLCHAIN_FILE "\")\n"
                            << "list(APPEND CMAKE_FIND_ROOT_PATH \"" << prefix() << "\" \""
                            << sysroot() << "\")\n";
        return path;
    }

    // Configures and builds the copied sources as a CMake project.
    static void cmake_build(const std::string &name, std::vector<std::string> args,
                            const std::vector<std::string> &env, const fs::path &source = src())
    {
        std::vector<std::string> configure = {SAMPLE_CMAKE,
                                              "-S",
                                              source.string(),
                                              "-B",
                                              build_dir(name),
                                              "-G",
                                              SAMPLE_GENERATOR,
                                              "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                              "-DCMAKE_C_COMPILER=" SAMPLE_C_COMPILER,
                                              "-DCMAKE_C_FLAGS=" + c_flags(),
                                              "-DCMAKE_EXE_LINKER_FLAGS=" SAMPLE_SAN_FLAGS};
        if (SAMPLE_TOOLCHAIN_FILE[0])
            configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + staging_toolchain());
        configure.insert(configure.end(), args.begin(), args.end());
        std::string out;
        ASSERT_EQ(run_command(configure, env, &out, build_timeout_ms), 0) << out;
        ASSERT_EQ(run_command({SAMPLE_CMAKE, "--build", build_dir(name), "-j2"}, env, &out,
                              build_timeout_ms),
                  0)
            << out;
    }

    // The one-line build: the compiler, the `files` of `source` and what
    // pkg-config says of `modules` (the last one's libdir as the run path),
    // into build_dir(name)/program.
    static void cc_build(const std::string &name, const fs::path &source, const std::string &files,
                         const std::string &modules, const std::string &program,
                         const std::string &extra = "")
    {
        const std::string out_dir = build_dir(name);
        fs::create_directories(out_dir);
        const std::string last = modules.substr(modules.rfind(' ') + 1);
        std::string script =
            "set -e; cd '" + source.string() + "'; P=" SAMPLE_PKG_CONFIG "; " SAMPLE_C_COMPILER
            " -std=c99 -Wall -Wextra -pedantic " + c_flags() + " $($P --cflags " + modules + ") " +
            files + " -o '" + out_dir + "/" + program + "' $($P --libs " + modules + ")" +
            (extra.empty() ? "" : " " + extra) + " -Wl,-rpath,$($P --variable=libdir " + last + ")";
        std::string out;
        ASSERT_EQ(run_command({"/bin/sh", "-c", script}, pkg_config_env(), &out, build_timeout_ms), 0)
            << script << "\n"
            << out;
    }

    // pkg-config, reading the .pc file where `cmake --install --prefix`
    // put it, names each of `dirs` (as -I or -L).
    static void expect_pkg_config_dirs(const std::string &module,
                                       std::initializer_list<std::string> dirs)
    {
        std::string out;
        ASSERT_EQ(run_command({SAMPLE_PKG_CONFIG, "--cflags-only-I", "--libs-only-L", module},
                              {"PKG_CONFIG_PATH=" + libdir() + "/pkgconfig"}, &out, 10000),
                  0)
            << out;
        for (const std::string &dir : dirs) {
            std::error_code ec;
            bool found = false;
            std::stringstream words(out);
            std::string w;
            while (words >> w)
                if (w.size() > 2 && fs::equivalent(w.substr(2), dir, ec))
                    found = true;
            EXPECT_TRUE(found) << dir << " not in: " << out;
        }
    }

    // The bus daemon built against the staged libraries runs and, with no
    // kquib module serving the bus here, says why it cannot join it.
    static void run_bus_daemon(const std::string &binary, const std::string &lib_dir)
    {
        SCOPED_TRACE(binary);
        ASSERT_NO_FATAL_FAILURE(
            expect_loads(binary, lib_dir, {"libkquib.so.1", "libsysutil.so.1"}));
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, KQUIB_NETLINK_PROTO);
        if (fd >= 0) {
            close(fd);
            GTEST_SKIP() << "built; not run: a kquib module serves the bus here";
        }
        std::string out;
        EXPECT_EQ(run_command(examples_test::daemon_argv(binary, "4300"), {}, &out, 30000), 1) << out;
        EXPECT_EQ(out.rfind("bus: cannot join the bus as endpoint 4300: ", 0), 0u) << out;
    }

    static std::string root_, install_error_;
};

std::string InstalledPackage::root_;
std::string InstalledPackage::install_error_;

TEST_F(InstalledPackage, HoldsTheLibraryEveryPublicHeaderAndBothPackageFiles)
{
    for (const std::string f : {"/libsysutil.so", "/libsysutil.so.1", "/pkgconfig/sysutil.pc",
                                "/cmake/sysutil/sysutilConfig.cmake",
                                "/cmake/sysutil/sysutilConfigVersion.cmake",
                                "/cmake/sysutil/sysutilTargets.cmake"})
        EXPECT_TRUE(fs::exists(libdir() + f)) << f;
    for (const auto &e : fs::directory_iterator(SAMPLE_PUBLIC_HEADERS_DIR)) {
        if (e.path().extension() != ".h")
            continue;
        EXPECT_TRUE(fs::exists(prefix() + "/include/sysutil/" + e.path().filename().string()))
            << e.path().filename();
    }
}

TEST_F(InstalledPackage, ExampleBuildsWithFindPackageAndRuns)
{
    ASSERT_NO_FATAL_FAILURE(cmake_build("cmake", {"-DCMAKE_PREFIX_PATH=" + prefix()}, {}));
    run_for_real(build_dir("cmake") + "/sample_daemon", libdir());
}

TEST_F(InstalledPackage, ExampleBuildsWithPkgConfigInCMakeAndRuns)
{
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    ASSERT_NO_FATAL_FAILURE(
        cmake_build("pkgconfig", {"-DSAMPLE_USE_PKG_CONFIG=ON"}, pkg_config_env()));
    run_for_real(build_dir("pkgconfig") + "/sample_daemon", sysroot_libdir());
}

// The one-line build: the compiler, the sources and what sysutil.pc says.
TEST_F(InstalledPackage, ExampleBuildsFromTheCommandLineWithPkgConfigAndRuns)
{
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    ASSERT_NO_FATAL_FAILURE(cc_build("cc", src(), "*.c", "sysutil", "sample_daemon", "-pthread"));
    run_for_real(build_dir("cc") + "/sample_daemon", sysroot_libdir());
}

TEST_F(InstalledPackage, HoldsTheBusLibraryItsHeadersAndBothPackageFiles)
{
    if (!SAMPLE_HAVE_KQUIB)
        GTEST_SKIP() << "built without kquib (SYSUTIL_KQUIB=OFF)";
    for (const std::string f : {"/libkquib.so", "/libkquib.so.1", "/pkgconfig/kquib.pc",
                                "/cmake/kquib/kquibConfig.cmake",
                                "/cmake/kquib/kquibConfigVersion.cmake",
                                "/cmake/kquib/kquibTargets.cmake"})
        EXPECT_TRUE(fs::exists(libdir() + f)) << f;
    for (const std::string h : {"kquib_endpoint.h", "kquib_wire.h"})
        EXPECT_TRUE(fs::exists(prefix() + "/include/kquib/" + h)) << h;
    EXPECT_EQ(fs::exists(prefix() + "/bin/kquibctl"), SAMPLE_INSTALLS_KQUIBCTL != 0)
        << "SYSUTIL_KQUIBCTL decides whether the tool is installed";
}

TEST_F(InstalledPackage, BusDaemonBuildsWithFindPackageAndRuns)
{
    if (!SAMPLE_HAVE_KQUIB)
        GTEST_SKIP() << "built without kquib (SYSUTIL_KQUIB=OFF)";
    ASSERT_NO_FATAL_FAILURE(
        cmake_build("busd-cmake", {"-DCMAKE_PREFIX_PATH=" + prefix()}, {}, busd_src()));
    run_bus_daemon(build_dir("busd-cmake") + "/bus_daemon", libdir());
}

TEST_F(InstalledPackage, BusDaemonBuildsWithPkgConfigInCMakeAndRuns)
{
    if (!SAMPLE_HAVE_KQUIB)
        GTEST_SKIP() << "built without kquib (SYSUTIL_KQUIB=OFF)";
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    ASSERT_NO_FATAL_FAILURE(
        cmake_build("busd-pkgconfig", {"-DBUSD_USE_PKG_CONFIG=ON"}, pkg_config_env(), busd_src()));
    run_bus_daemon(build_dir("busd-pkgconfig") + "/bus_daemon", sysroot_libdir());
}

TEST_F(InstalledPackage, BusDaemonBuildsFromTheCommandLineWithPkgConfigAndRuns)
{
    if (!SAMPLE_HAVE_KQUIB)
        GTEST_SKIP() << "built without kquib (SYSUTIL_KQUIB=OFF)";
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    ASSERT_NO_FATAL_FAILURE(
        cc_build("busd-cc", busd_src(), "bus_daemon.c", "sysutil kquib", "bus_daemon"));
    run_bus_daemon(build_dir("busd-cc") + "/bus_daemon", sysroot_libdir());
}

TEST_F(InstalledPackage, BusPkgConfigFileFollowsTheInstallPrefix)
{
    if (!SAMPLE_HAVE_KQUIB)
        GTEST_SKIP() << "built without kquib (SYSUTIL_KQUIB=OFF)";
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    expect_pkg_config_dirs("kquib", {prefix() + "/include", libdir()});
}

// What a firmware recipe reads in the staging root: the plain prefix that
// was configured, nothing of the staging folder or the build tree.
TEST_F(InstalledPackage, StagedPkgConfigFilesStateThePlainPrefix)
{
    std::vector<std::string> names{"sysutil"};
    if (SAMPLE_HAVE_KQUIB)
        names.push_back("kquib");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::ifstream in(sysroot_libdir() + "/pkgconfig/" + name + ".pc");
        ASSERT_TRUE(in.good());
        std::stringstream text;
        text << in.rdbuf();
        const std::string pc = text.str();
        EXPECT_NE(pc.find("\nprefix=" SAMPLE_INSTALL_PREFIX "\n"), std::string::npos) << pc;
        EXPECT_NE(pc.find("\nlibdir=${prefix}/" SAMPLE_INSTALL_LIBDIR "\n"), std::string::npos) << pc;
        EXPECT_EQ(pc.find(root_), std::string::npos) << pc;
        EXPECT_EQ(pc.find(SAMPLE_PROJECT_BINARY_DIR), std::string::npos) << pc;
    }
}

// sysutil.pc states the prefix of the install that wrote it: installed
// elsewhere with --prefix it points there, not at the configured prefix.
TEST_F(InstalledPackage, PkgConfigFileFollowsTheInstallPrefix)
{
    if (access(SAMPLE_PKG_CONFIG, X_OK) != 0)
        GTEST_SKIP() << "pkg-config is not installed";
    expect_pkg_config_dirs("sysutil", {prefix() + "/include/sysutil", libdir()});
}

} // namespace
