#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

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

// The archive's compression: gzip at level 6, the data cut into blocks that are
// compressed side by side. Each block is raw deflate primed with the 32 KiB before
// it and ended on a byte boundary (a sync flush), the last one finished, so the
// blocks join into the one deflate stream of an ordinary gzip file. A large tree
// compresses in a fraction of the time one thread would take, and the same data
// always gives the same bytes.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kWindow = std::size_t{1} << 15;

struct Block {
    std::string out;
    uLong crc = 0;
    bool ok = false;
};

void deflate_block(std::string_view data, std::size_t begin, std::size_t end, Block& block) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const std::size_t primed = std::min(begin, kWindow);
    if (primed > 0 &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + begin - primed),
                             static_cast<uInt>(primed)) != Z_OK) {
        deflateEnd(&z);
        return;
    }
    const bool last = end == data.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + begin));
    z.avail_in = static_cast<uInt>(end - begin);
    block.out.resize(deflateBound(&z, static_cast<uLong>(end - begin)) + 64);
    std::size_t used = 0;
    for (;;) {
        if (used == block.out.size()) block.out.resize(block.out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(block.out.data() + used);
        z.avail_out = static_cast<uInt>(block.out.size() - used);
        const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        used = block.out.size() - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return;
        }
        // A sync flush is complete once all input is taken and room was left over.
        if (!last && z.avail_in == 0 && z.avail_out > 0) break;
    }
    deflateEnd(&z);
    block.out.resize(used);
    block.crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data() + begin), static_cast<uInt>(end - begin));
    block.ok = true;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Result<std::string> gzip_blocks(std::string_view data) {
    const std::size_t count = std::max<std::size_t>(1, (data.size() + kBlock - 1) / kBlock);
    std::vector<Block> blocks(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            deflate_block(data, i * kBlock, std::min(data.size(), (i + 1) * kBlock), blocks[i]);
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> pool;
    try {
        for (std::size_t t = 1; t < std::min({cores, std::size_t{8}, count}); ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers than wished: the calling thread does the rest.
    }
    work();
    pool.clear();

    // The gzip header: deflate, no name, no time stamp, no extra flags, Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::size_t total = out.size() + 8;
    for (const auto& b : blocks) total += b.out.size();
    out.reserve(total);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (!blocks[i].ok) return fail(Error::from_io_error("could not compress the archive"));
        out += blocks[i].out;
        const std::size_t length = std::min(data.size(), (i + 1) * kBlock) - std::min(data.size(), i * kBlock);
        crc = crc32_combine(crc, blocks[i].crc, static_cast<z_off_t>(length));
    }
    put_le32(out, static_cast<std::uint32_t>(crc));
    put_le32(out, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFu));
    return out;
}

}  // namespace

Result<std::string> pack_tar_gz(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
    const std::string top = local_name(folder);
    // Entry names start with the folder's own name; without one they would start
    // with "/" and unpack outside the destination.
    if (top.empty()) return fail(Error::from_io_error(fmt::format("{} has no folder name to pack under", folder.native())));
    // Declared before the writer, which outlives it: freeing a writer that did not
    // close flushes what it holds into `out`.
    std::string out;
    Writer w;
    if (w.a == nullptr || w.entry == nullptr) return fail(Error::from_io_error("could not start an archive"));
    // GNU tar, no padding after the last block, compressed below.
    if (archive_write_set_format_gnutar(w.a) != ARCHIVE_OK || archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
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
    return gzip_blocks(out);
}

}  // namespace vorna::remote
