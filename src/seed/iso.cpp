// Writing a seed image with libisofs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>

#include <fmt/format.h>

#include "seed/seed.hpp"
#include "util/fork.hpp"
#include "util/local_output.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::seed {

namespace {

constexpr std::size_t SECTOR = 2048;
// Every time stamp of the image, so that the same files give the same bytes.
constexpr time_t FIXED_TIME = 0;
char FIXED_PVD_TIME[] = "1970010100000000";

std::string os_text(int err) { return std::generic_category().message(err); }

// Once per process: no locale set-up from the environment (this library may live
// inside Python), names taken as UTF-8, no messages on standard error.
int init_libisofs() {
    static int status = [] {
        int rc = iso_init_with_flag(1);
        if (rc < 0) return rc;
        char charset[] = "UTF-8";
        iso_set_local_charset(charset, 0);
        char never[] = "NEVER";
        char id[] = "vorna";
        iso_set_msgs_severities(never, never, id);
        return 1;
    }();
    return status;
}

std::string iso_text(int code) {
    const char* text = iso_error_to_msg(code);
    return text != nullptr ? text : fmt::format("libisofs error {}", code);
}

struct ImageDeleter {
    void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct OptsDeleter {
    void operator()(IsoWriteOpts* opts) const { iso_write_opts_free(opts); }
};
struct SourceDeleter {
    void operator()(burn_source* source) const {
        if (source->free_data != nullptr) source->free_data(source);
        std::free(source);
    }
};
using ImagePtr = std::unique_ptr<IsoImage, ImageDeleter>;
using OptsPtr = std::unique_ptr<IsoWriteOpts, OptsDeleter>;
using SourcePtr = std::unique_ptr<burn_source, SourceDeleter>;

// The image tree of a seed (files in byte order of their names) and its options.
Result<SourcePtr> build_source(const SeedSpec& spec) {
    if (int rc = init_libisofs(); rc < 0) return fail(Error::other(iso_text(rc)));
    const std::string volume(volume_id(spec.kind));
    IsoImage* raw_image = nullptr;
    if (int rc = iso_image_new(volume.c_str(), &raw_image); rc < 0) return fail(Error::other(iso_text(rc)));
    ImagePtr image(raw_image);
    iso_image_set_volset_id(image.get(), "");
    iso_image_set_system_id(image.get(), "");
    iso_image_set_application_id(image.get(), "");
    iso_image_set_publisher_id(image.get(), "");
    iso_image_set_data_preparer_id(image.get(), "");

    std::vector<const std::pair<std::string, std::string>*> files;
    for (const auto& file : spec.files) files.push_back(&file);
    std::ranges::sort(files, [](const auto* a, const auto* b) { return a->first < b->first; });
    IsoDir* root = iso_image_get_root(image.get());
    for (const auto* file : files) {
        // The stream owns a malloc'd copy of the content; one byte at least, as malloc(0) may give null.
        auto* buf = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(file->second.size(), 1)));
        if (buf == nullptr) return fail(Error::other(std::strerror(ENOMEM)));
        std::memcpy(buf, file->second.data(), file->second.size());
        IsoStream* stream = nullptr;
        if (int rc = iso_memory_stream_new(buf, file->second.size(), &stream); rc < 0) {
            std::free(buf);
            return fail(Error::other(iso_text(rc)));
        }
        // The new file takes over the stream's reference.
        if (int rc = iso_tree_add_new_file(root, file->first.c_str(), stream, nullptr); rc < 0) {
            iso_stream_unref(stream);
            return fail(Error::other(fmt::format("{}: {}", util::shown_text(file->first), iso_text(rc))));
        }
    }

    IsoWriteOpts* raw_opts = nullptr;
    if (int rc = iso_write_opts_new(&raw_opts, 0); rc < 0) return fail(Error::other(iso_text(rc)));
    OptsPtr opts(raw_opts);
    iso_write_opts_set_iso_level(opts.get(), 1);
    iso_write_opts_set_rockridge(opts.get(), 1);
    iso_write_opts_set_rrip_version_1_10(opts.get(), 1);  // "RRIP_1991A"
    iso_write_opts_set_joliet(opts.get(), 1);
    iso_write_opts_set_omit_version_numbers(opts.get(), 2);  // Joliet names exactly as given:
    iso_write_opts_set_no_force_dots(opts.get(), 2);         // no version, no added dot
    iso_write_opts_set_aaip(opts.get(), 0);
    iso_write_opts_set_replace_mode(opts.get(), 2, 2, 2, 2);
    iso_write_opts_set_default_dir_mode(opts.get(), 0555);
    iso_write_opts_set_default_file_mode(opts.get(), 0444);
    iso_write_opts_set_default_uid(opts.get(), 0);
    iso_write_opts_set_default_gid(opts.get(), 0);
    iso_write_opts_set_replace_timestamps(opts.get(), 2);
    iso_write_opts_set_default_timestamp(opts.get(), FIXED_TIME);
    iso_write_opts_set_dir_rec_mtime(opts.get(), 1 | 2);
    iso_write_opts_set_always_gmt(opts.get(), 1);
    iso_write_opts_set_pvd_times(opts.get(), FIXED_TIME, FIXED_TIME, 0, 0, FIXED_PVD_TIME);

    burn_source* raw_source = nullptr;
    if (int rc = iso_image_create_burn_source(image.get(), opts.get(), &raw_source); rc < 0) {
        return fail(Error::other(iso_text(rc)));
    }
    return SourcePtr(raw_source);
}

// libisofs keeps state that all its images share (among it the object for local
// files that every new image takes a reference to, counted without a lock), so two
// images made at once by two threads corrupt it. Images are therefore made one at a
// time, each whole into memory (a seed holds a few small texts), and written out
// after the lock is let go: a slow reader of a pipe holds up no other image. The
// fork-safe section keeps a fork from cutting through libisofs's own writer thread.
Result<std::string> render_image(const SeedSpec& spec) {
    util::ForkSafeSection section;
    static std::mutex* one_at_a_time = new std::mutex;  // never destroyed: used until the process ends
    std::lock_guard lock(*one_at_a_time);
    auto source = build_source(spec);
    if (!source) return fail(source.error());
    burn_source& src = **source;
    const off_t size = src.get_size(&src);
    if (size <= 0 || size % static_cast<off_t>(SECTOR) != 0) return fail(Error::other("the image size is unknown"));
    std::string image;
    image.reserve(static_cast<std::size_t>(size));
    unsigned char sector[SECTOR];
    int n = 0;
    bool over = false;
    while ((n = src.read_xt(&src, sector, SECTOR)) > 0) {
        if (image.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(size)) {
            over = true;
            break;
        }
        image.append(reinterpret_cast<const char*>(sector), static_cast<std::size_t>(n));
    }
    if (n < 0 || over || image.size() != static_cast<std::size_t>(size)) {
        src.cancel(&src);
        return fail(Error::other(n < 0 ? "the image writer failed" : "the image writer stopped early"));
    }
    return image;
}

// Writes the image into `fd`; a regular file is set to the image's size first (a
// device or a pipe has no length of its own to set).
Status write_image(std::string_view image, int fd, bool regular) {
    if (regular && ::ftruncate(fd, static_cast<off_t>(image.size())) != 0) return fail(Error::other(os_text(errno)));
    if (auto w = util::write_all(fd, image); !w) return fail(Error::other(os_text(w.error())));
    return {};
}

}  // namespace

Result<std::filesystem::path> write_seed_iso(const SeedSpec& spec, const std::filesystem::path& output) {
    if (auto ok = validate(spec); !ok) return fail(ok.error());
    const auto failed = [&](std::string_view text) {
        return fail(Error::other(fmt::format("write ISO 9660 image {}: {}", util::shown_text(output.string()), text)));
    };
    auto out = util::LocalOutput::open(output, true);
    if (!out) {
        if (out.error().folder) {
            return fail(Error::other(fmt::format("create directory {}: {}",
                                                 util::shown_text(output.parent_path().string()),
                                                 out.error().message())));
        }
        return failed(out.error().message());
    }
    auto image = render_image(spec);
    if (!image) return failed(image.error().fmt());
    // A regular file's image goes into an empty temporary file, which is given its
    // length first; a device, a pipe or a descriptor is written into as it stands
    // (a descriptor at its own offset, ">>" appending), and its write
    // errors (a full or failing medium, a reader gone) are the command's.
    Status ok = write_image(*image, out->fd(), out->kind() == util::LocalOutput::Kind::File);
    if (ok) {
        if (auto done = out->finish(); !done) ok = fail(Error::other(done.error().message()));
    }
    if (!ok) return failed(ok.error().fmt());
    return output;
}

}  // namespace vorna::seed
