// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Runs a fuzz target's entry point once on every file of the given folders
// (the seed corpus and the crash inputs kept as regressions), so that the
// normal and sanitizer builds replay them without libFuzzer.
//
// 64-bit file offsets also on 32-bit targets: without them readdir fails
// (EOVERFLOW) on a directory whose entries have 64-bit positions, as ext4
// gives them to a 32-bit program under qemu-user.
#define _FILE_OFFSET_BITS 64
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int run_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
    std::fclose(f);
    // A copy of exactly the file's size, so that ASan catches reads past it.
    uint8_t *exact = static_cast<uint8_t *>(std::malloc(buf.size() ? buf.size() : 1));
    if (!buf.empty())
        std::copy(buf.begin(), buf.end(), exact);
    LLVMFuzzerTestOneInput(exact, buf.size());
    std::free(exact);
    return 0;
}

static int run_path(const std::string &path, int &count)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        ++count;
        return run_file(path);
    }
    DIR *d = opendir(path.c_str());
    if (!d)
        return 1;
    int rc = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e)
            break;
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        rc |= run_path(path + "/" + name, count);
    }
    if (errno != 0) {
        // A folder that cannot be read to its end must not pass as replayed.
        std::perror(path.c_str());
        rc = 1;
    }
    closedir(d);
    return rc;
}

int main(int argc, char **argv)
{
    int rc = 0, count = 0;
    // The empty input always runs: every target must cope with it.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), 0);
    for (int i = 1; i < argc; ++i)
        rc |= run_path(argv[i], count);
    std::printf("replayed %d inputs\n", count);
    return rc;
}
