#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include "remote/manifest.hpp"

namespace vorna::remote {

namespace {

Error archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return Error::from_io_error(text != nullptr ? text : "could not write the archive");
}

struct Writer {
    archive* a = archive_write_new();
    archive_entry* entry = archive_entry_new();
    ~Writer() {
        archive_entry_free(entry);
        archive_write_free(a);
    }
};

la_ssize_t append(archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

}  // namespace

Result<std::string> pack_tar_gz(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
    const std::string top = local_name(folder);
    // Entry names start with the folder's own name; without one they would start
    // with "/" and unpack outside the destination.
    if (top.empty()) return fail(Error::from_io_error(fmt::format("{} has no folder name to pack under", folder.native())));
    Writer w;
    if (w.a == nullptr || w.entry == nullptr) return fail(Error::from_io_error("could not start an archive"));
    std::string out;
    // GNU tar with gzip at level 6; no time stamp in the gzip header and no padding
    // after the last block, so the same files give the same bytes.
    if (archive_write_set_format_gnutar(w.a) != ARCHIVE_OK || archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
        archive_write_set_options(w.a, "gzip:compression-level=6,gzip:!timestamp") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
        archive_write_open(w.a, &out, nullptr, append, nullptr) != ARCHIVE_OK)
        return fail(archive_failure(w.a));

    const std::string base = folder.native();
    for (const std::string& rel : paths) {
        struct stat st{};
        auto data = read_local_file(base + "/" + rel, &st);
        if (!data) return fail(data.error());
        const std::string name = top + "/" + rel;
        archive_entry_clear(w.entry);
        archive_entry_copy_pathname(w.entry, name.c_str());
        archive_entry_set_filetype(w.entry, AE_IFREG);
        archive_entry_set_perm(w.entry, st.st_mode & 07777);
        archive_entry_set_size(w.entry, static_cast<la_int64_t>(data->size()));
        archive_entry_set_mtime(w.entry, st.st_mtim.tv_sec, 0);
        archive_entry_set_uid(w.entry, st.st_uid);
        archive_entry_set_gid(w.entry, st.st_gid);
        if (archive_write_header(w.a, w.entry) != ARCHIVE_OK) return fail(archive_failure(w.a));
        if (!data->empty() &&
            archive_write_data(w.a, data->data(), data->size()) != static_cast<la_ssize_t>(data->size()))
            return fail(archive_failure(w.a));
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail(archive_failure(w.a));
    return out;
}

}  // namespace vorna::remote
