// A temporary file's descriptor is the library's own from the moment the file is
// made: the configuration written beside its target and the viewer's connection
// file are filled through it while a host thread may name /dev/fd/N.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <vector>

#include "descriptor_probe.hpp"
#include "env_override.hpp"
#include "standin.hpp"
#include "util/descriptors.hpp"
#include "util/fd.hpp"
#include "util/temp_file.hpp"

namespace fs = std::filesystem;
using namespace vorna;

TEST(TempFileDescriptors, AreTheLibrarysFromTheMakingToTheClosing) {
    test::TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    const test::EnvOverride tmpdir("TMPDIR", folder.c_str());
    const util::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_fd.valid());

    struct Case {
        const char* what;
        std::function<std::expected<util::TempFile, int>()> make;
    };
    const std::vector<Case> cases = {
        {"a private temporary file", [] { return util::create_private_temp("vorna-test-", ".tmp"); }},
        {"a file beside its target", [&] { return util::create_temp_beside(folder / "settings.json", 0600); }},
        {"a file in a folder held open",
         [&] { return util::create_temp_in(folder_fd.get(), folder, "settings.json", 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = c.make();
        ASSERT_TRUE(made) << made.error();
        const int n = made->fd.get();
        EXPECT_TRUE(util::own_descriptor(n));
        EXPECT_FALSE(util::caller_descriptor(n));

        // Handed on, as the file is to whoever fills it: still the library's.
        util::TempFile moved = std::move(*made);
        EXPECT_TRUE(util::own_descriptor(n));
        EXPECT_EQ(moved.fd.close(), 0);
        EXPECT_TRUE(test::let_go(n, moved.path));
        fs::remove(moved.path);
    }

    // Held until it goes: the descriptor goes with it.
    {
        auto held = util::HeldTempFile::create_in(folder_fd.get(), folder, "settings.json", 0600);
        ASSERT_TRUE(held) << held.error();
        const int held_number = held->fd();
        EXPECT_TRUE(util::own_descriptor(held_number));
        // The folder's own copy that the file is made and later renamed in.
        const auto folder_copies = test::descriptors_on(folder, folder_fd.get());
        ASSERT_EQ(folder_copies.size(), 1u);
        EXPECT_TRUE(util::own_descriptor(folder_copies.front()));
        ASSERT_TRUE(util::write_all(held->fd(), "{}\n"));
        ASSERT_TRUE(held->replace("settings.json"));
        EXPECT_TRUE(test::let_go(held_number, folder / "settings.json"));
    }
    EXPECT_TRUE(fs::exists(folder / "settings.json"));
}
