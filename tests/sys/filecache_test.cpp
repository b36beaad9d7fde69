// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
// Page-cache control on real files: the argument edges, failures from the
// kernel, and a real flush-and-drop whose effect mincore shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "syscmd.h"

namespace {

// An unlinked scratch file in TMPDIR (or /tmp).
class scratch_file {
public:
    scratch_file()
    {
        // An empty TMPDIR counts as unset, so the template never starts at the root directory by
        // accident.
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/filecache_test.XXXXXX";
        // mkstemp replaces the XXXXXX inside tmpl itself, so the unlink below gets the name that
        // was really created.
        fd_ = mkstemp(tmpl.data());
        // With the name removed at once, the file lives only as long as the descriptor, and a test
        // that stops early leaves nothing behind.
        if (fd_ >= 0)
            unlink(tmpl.c_str());
    }
    ~scratch_file()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Owns both ends of a pipe. The descriptors are closed only if pipe() succeeded; tests must check
// ok() before using read_end(), which is -1 otherwise.
class pipe_pair {
public:
    pipe_pair() { ok_ = pipe(fds_) == 0; }
    ~pipe_pair()
    {
        if (ok_) {
            close(fds_[0]);
            close(fds_[1]);
        }
    }
    bool ok() const { return ok_; }
    int read_end() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Returns void because ASSERT_EQ needs that. A short write counts as a failure too.
void write_pages(int fd, size_t pages)
{
    std::vector<char> block(page);
    for (size_t i = 0; i < pages; ++i) {
        // The fill letter follows from the page number: page 0 holds 'a', page 25 'z', page 26 'a'
        // again. The read-back test computes the same letter.
        std::memset(block.data(), static_cast<int>('a' + i % 26), page);
        ASSERT_EQ(pwrite(fd, block.data(), page, static_cast<off_t>(i * page)), static_cast<ssize_t>(page));
    }
}

// Which pages of the file's first `pages` are in the page cache.
std::vector<bool> resident_pages(int fd, size_t pages)
{
    std::vector<bool> result;
    // The mapping is never read through, so looking at the pages does not fault them in and change
    // what is being measured.
    void *map = mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << strerror(errno);
        // The empty result counts as zero resident pages, so the failure recorded above is what
        // marks the test as failed.
        return result;
    }
    std::vector<unsigned char> vec(pages);
    if (mincore(map, pages * page, vec.data()) != 0)
        ADD_FAILURE() << "mincore: " << strerror(errno);
    munmap(map, pages * page);
    // Only the lowest bit of each mincore byte is defined; the others must be masked off.
    for (unsigned char v : vec)
        result.push_back(v & 1);
    return result;
}

// Counts the half-open range [from, to), cut off at the end of v: with 32 entries, 16 to 32 looks
// at entries 16 through 31.
size_t count_resident(const std::vector<bool> &v, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        n += v[i];
    return n;
}

// tmpfs and similar keep file data only in memory: nothing to drop there.
bool page_cache_is_droppable(int fd)
{
    struct statfs fs;
    // An unknown file system counts as not droppable, so the tests that depend on dropping are
    // skipped.
    if (fstatfs(fd, &fs) != 0)
        return false;
    // The type of f_type differs between architectures; comparing as unsigned long keeps a magic
    // number with its top bit set from turning negative.
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type != TMPFS_MAGIC && type != RAMFS_MAGIC;
}

TEST(FileCache, ArgumentEdges)
{
    scratch_file f;
    ASSERT_GE(f.fd(), 0);
    write_pages(f.fd(), 1);
    // Any flush or advice on a pipe fails: a success on it shows that no
    // call was made.
    pipe_pair p;
    ASSERT_TRUE(p.ok());
    // All rows expect success. The last row's offset and length add up to 4294967294, more than an
    // int32_t can hold.
    const struct {
        const char *name;
        int fd;
        int32_t offset, len;
        int sync;
    } cases[] = {
        {"length 0", p.read_end(), 0, 0, 1},
        {"negative length", p.read_end(), 0, -1, 1},
        {"most negative length", p.read_end(), 0, INT32_MIN, 0},
        {"descriptor -1", -1, 0, 4096, 1},
        {"descriptor -1, length 0", -1, 0, 0, 0},
        {"whole first page", f.fd(), 0, 4096, 0},
        {"beyond the end", f.fd(), 1 << 20, 4096, 1},
        {"largest range", f.fd(), INT32_MAX, INT32_MAX, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drop_file_cache_range(c.fd, c.offset, c.len, c.sync), FILE_CACHE_OK);
    }
    errno = 0;
    // Unlike the range call, which accepts descriptor -1 in the table above, the whole-file call
    // reports it as an error.
    EXPECT_EQ(drop_file_cache(-1, 0), FILE_CACHE_ERR);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(drop_file_cache(-1, 1), FILE_CACHE_ERR);
}

TEST(FileCache, KernelRefusalsAreReported)
{
    pipe_pair p;
    ASSERT_TRUE(p.ok());
    // Closing a duplicate yields a non-negative number that is no longer open, so the kernel has
    // to refuse it. Opening anything after this could reuse the number and spoil the checks.
    int closed = dup(p.read_end());
    ASSERT_GE(closed, 0);
    close(closed);

    const struct {
        const char *name;
        int fd;
        int sync;
        int err;
    } cases[] = {
        // A pipe has no page cache; a flush of it is refused first.
        {"pipe", p.read_end(), 0, ESPIPE},
        {"pipe with sync", p.read_end(), 1, EINVAL},
        {"closed descriptor", closed, 0, EBADF},
        {"closed descriptor with sync", closed, 1, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that an error left by the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(drop_file_cache_range(c.fd, 0, 4096, c.sync), FILE_CACHE_ERR);
        EXPECT_EQ(errno, c.err);
    }
    errno = 0;
    EXPECT_EQ(sync_file_cache(closed), FILE_CACHE_ERR);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(sync_file_cache(p.read_end()), FILE_CACHE_ERR);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(drop_file_cache(closed, 0), FILE_CACHE_ERR) << "fstat fails";
    EXPECT_EQ(errno, EBADF);
    // A pipe is "empty" to fstat: nothing to drop, no call made.
    EXPECT_EQ(drop_file_cache(p.read_end(), 1), FILE_CACHE_OK);
}

TEST(FileCache, EmptyFileNeedsNoCall)
{
    scratch_file f;
    ASSERT_GE(f.fd(), 0);
    EXPECT_EQ(drop_file_cache(f.fd(), 0), FILE_CACHE_OK);
    EXPECT_EQ(drop_file_cache(f.fd(), 1), FILE_CACHE_OK);
    EXPECT_EQ(sync_file_cache(f.fd()), FILE_CACHE_OK);
}

// Dirty pages cannot be dropped: with the sync flag they are written out
// first, so all of them leave the cache, and the data reads back intact.
TEST(FileCache, SyncedDropEmptiesTheCacheOfAWrittenFile)
{
    scratch_file f;
    ASSERT_GE(f.fd(), 0);
    if (!page_cache_is_droppable(f.fd()))
        GTEST_SKIP() << "the temporary directory is a memory file system (set TMPDIR to a disk)";
    constexpr size_t pages = 64;
    write_pages(f.fd(), pages);
    // Without this check, a count of zero after the drop would prove nothing.
    ASSERT_EQ(count_resident(resident_pages(f.fd(), pages), 0, pages), pages) << "fresh writes are cached";

    EXPECT_EQ(drop_file_cache(f.fd(), 1), FILE_CACHE_OK);
    EXPECT_EQ(count_resident(resident_pages(f.fd(), pages), 0, pages), 0u);

    // Reading brings the pages back into the cache, so this must come after the residency count.
    std::vector<char> back(page);
    for (size_t i = 0; i < pages; ++i) {
        ASSERT_EQ(pread(f.fd(), back.data(), page, static_cast<off_t>(i * page)), static_cast<ssize_t>(page));
        ASSERT_EQ(back[0], static_cast<char>('a' + i % 26));
        ASSERT_EQ(back[page - 1], static_cast<char>('a' + i % 26));
    }
}

TEST(FileCache, RangeDropLeavesTheRestCached)
{
    scratch_file f;
    ASSERT_GE(f.fd(), 0);
    if (!page_cache_is_droppable(f.fd()))
        GTEST_SKIP() << "the temporary directory is a memory file system (set TMPDIR to a disk)";
    constexpr size_t pages = 32;
    write_pages(f.fd(), pages);
    // Flushing the whole file first leaves its pages clean, so the first drop below can work with
    // the sync flag at 0.
    ASSERT_EQ(sync_file_cache(f.fd()), FILE_CACHE_OK);

    // A whole number of pages, so no page straddles the border: with 4096-byte pages, 16 * 4096 =
    // 65536.
    const int32_t half = static_cast<int32_t>(pages / 2 * page);
    EXPECT_EQ(drop_file_cache_range(f.fd(), 0, half, 0), FILE_CACHE_OK);
    // One snapshot serves both counts, so the two halves are judged at the same moment.
    auto resident = resident_pages(f.fd(), pages);
    EXPECT_EQ(count_resident(resident, 0, pages / 2), 0u);
    EXPECT_EQ(count_resident(resident, pages / 2, pages), pages / 2);

    // The same call at a non-zero offset, now with the sync flag; the count then covers the whole
    // file, so the first half must still be gone.
    EXPECT_EQ(drop_file_cache_range(f.fd(), half, half, 1), FILE_CACHE_OK);
    EXPECT_EQ(count_resident(resident_pages(f.fd(), pages), 0, pages), 0u);
}

} // namespace
