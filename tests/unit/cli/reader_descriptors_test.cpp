// A file the caller names may keep the library waiting inside its read (a FIFO, a
// terminal). All that while, the descriptor the library reads through must be its
// own: a host thread that names /dev/fd/N for that number is refused instead of
// having its output written into the library's file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/seed/seed.hpp"
#include "descriptor_probe.hpp"
#include "profile/profile.hpp"
#include "standin.hpp"
#include "util/descriptors.hpp"
#include "util/temp_file.hpp"

namespace fs = std::filesystem;
using namespace vorna;

namespace {

using Reader = std::function<std::string(const std::string& path)>;

// Waits until `done` holds or ten seconds have gone; whether it held.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A read of a FIFO through the library, on a thread of its own, with this test as
// the writer: the library waits inside the read until the test has written.
class FifoRead {
public:
    FifoRead(fs::path fifo, Reader read)
        : fifo_(std::move(fifo)), result_(std::async(std::launch::async, std::move(read), fifo_.string())) {}
    FifoRead(const FifoRead&) = delete;
    FifoRead& operator=(const FifoRead&) = delete;
    // However the test ended, the reader is let go: a writer that comes and goes
    // ends its wait, in the open as in the read.
    ~FifoRead() {
        if (writer_ >= 0) ::close(writer_);
        while (result_.valid() && result_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
    }

    // Opens the write end, which succeeds once the reader has the FIFO open.
    bool open_writer() {
        return eventually([this] { return (writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    int writer() const { return writer_; }

    // Writes `content`, closes the write end and waits for what the reader made of it.
    std::string finish(std::string_view content) {
        EXPECT_TRUE(util::write_all(writer_, content));
        ::close(std::exchange(writer_, -1));
        return result_.get();
    }

private:
    fs::path fifo_;
    int writer_ = -1;
    std::future<std::string> result_;
};

const std::string kProfile =
    "image:\n  distro: ubuntu\ntemplate:\n  name: dev-box\nuser:\n  name: dev\n  password: correct-horse\n"
    "  ssh_key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE0 dev@example\n";

}  // namespace

TEST(ReaderDescriptors, AFifoIsReadThroughADescriptorOfTheLibrarysOwnUntilTheReadEnds) {
    struct Case {
        const char* what;
        std::string content;
        Reader read;  // what the library made of the content, or its error
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a seed input file", "#cloud-config\nhostname: box\n",
         [](const std::string& path) {
             auto text = cli::seed::read_input_file("user-data", path);
             return text ? *text : text.error().fmt();
         },
         "#cloud-config\nhostname: box\n"},
        {"a build profile", kProfile,
         [](const std::string& path) {
             auto loaded = profile::load(path);
             return loaded ? loaded->template_name + " for " + loaded->user_name : loaded.error().fmt();
         },
         "dev-box for dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path fifo = fs::canonical(dir.path()) / "input";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        FifoRead reading(fifo, c.read);
        ASSERT_TRUE(reading.open_writer());

        // The library's end: the other descriptor open on the FIFO.
        std::vector<int> readers;
        ASSERT_TRUE(eventually([&] {
            readers = test::descriptors_on(fifo, reading.writer());
            return readers.size() == 1;
        }));
        const int n = readers.front();
        // Counted once the open has returned to the library, and still waiting in the read.
        EXPECT_TRUE(eventually([n] { return util::own_descriptor(n); })) << n;
        EXPECT_FALSE(util::caller_descriptor(n));
        EXPECT_TRUE(util::caller_descriptor(reading.writer()));

        EXPECT_EQ(reading.finish(c.content), c.expected);
        EXPECT_TRUE(test::let_go(n, fifo));
    }
}
