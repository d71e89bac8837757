// The source reader: every byte of the range once and in order, whatever
// the split into buffers, read ahead on its thread or in place; a reader
// left early ends its thread and gives its buffers back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "put_source.h"

namespace {

class PutSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/put-source-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path_ = tmpl;
        std::mt19937_64 gen(7);
        data_.resize(2 * put_buffer_size + 12345);
        for (auto &c : data_)
            c = static_cast<char>(gen());
        ASSERT_EQ(write(fd, data_.data(), data_.size()), static_cast<ssize_t>(data_.size()));
        close(fd);
        ASSERT_EQ(vrx_co_file_open(path_.c_str(), O_RDONLY, 0, &file_), 0);
    }
    void TearDown() override
    {
        if (file_)
            vrx_co_file_close(file_);
        unlink(path_.c_str());
        put_buffers_free();
    }

    // What the reader gives for [pos, end), buffer by buffer.
    std::string read_all(uint64_t pos, uint64_t end, bool by_path, size_t *buffers)
    {
        source_reader reader(file_, pos, end, by_path);
        std::string got;
        *buffers = 0;
        for (;;) {
            bufqueue_shbuf *b = nullptr;
            ssize_t n = reader.next(&b);
            if (n > 0)
                got.append(static_cast<const char *>(b->data), static_cast<size_t>(n));
            bufqueue_shbuf_put(b);
            if (n <= 0)
                break;
            ++*buffers;
        }
        return got;
    }

    std::string path_, data_;
    vrx_co_file *file_ = nullptr;
};

TEST_F(PutSource, EveryByteOfTheRangeOnceAndInOrder)
{
    const struct {
        uint64_t pos, end;
        bool by_path;
    } cases[] = {
        {0, data_.size(), true},                     // read ahead: three buffers
        {1000, data_.size() - 7, true},              // not on a buffer's bounds
        {5, put_buffer_size + 5, true},              // exactly one buffer: in place
        {0, data_.size(), false},                    // standard input: in place
        {0, data_.size() + 3 * put_buffer_size, true},  // past the end of the file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pos) + "-" + std::to_string(c.end) + (c.by_path ? "" : " in place"));
        size_t buffers = 0;
        std::string got = read_all(c.pos, c.end, c.by_path, &buffers);
        const uint64_t end = std::min<uint64_t>(c.end, data_.size());
        EXPECT_EQ(got.size(), end - c.pos);
        EXPECT_TRUE(got == data_.substr(c.pos, end - c.pos));
        EXPECT_EQ(buffers, (end - c.pos + put_buffer_size - 1) / put_buffer_size);
    }
}

// The put stops at a failed write with the reader still ahead of it.
TEST_F(PutSource, AReaderLeftEarlyEndsItsThread)
{
    for (int taken = 0; taken < 3; taken++) {
        source_reader reader(file_, 0, data_.size(), true);
        for (int i = 0; i < taken; i++) {
            bufqueue_shbuf *b = nullptr;
            EXPECT_GT(reader.next(&b), 0);
            bufqueue_shbuf_put(b);
        }
    }
}

}  // namespace
