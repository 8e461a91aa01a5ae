#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fmt/format.h>

#include "remote/manifest.hpp"
#include "util/fd.hpp"
#include "util/threads.hpp"

namespace vorna::remote {

namespace {

// The archive's compression: gzip at level 6, the tar stream cut into blocks that
// are compressed side by side while the files are still being read. Each block is
// raw deflate primed with the 32 KiB before it and ended on a byte boundary (a sync
// flush), the last one finished, so the blocks join into the one deflate stream of
// an ordinary gzip file. A large tree compresses in a fraction of the time one
// thread would take, the same data always gives the same bytes, and only a few
// blocks are held at any time, whatever the size of the tree.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kWindow = std::size_t{1} << 15;

struct Block {
    std::string in;
    std::string dictionary;  // the end of the block before, at most kWindow bytes
    bool last = false;
    std::string out;
    uLong crc = 0;
    bool ok = false;
    bool done = false;  // guarded by the stream's mutex
};

void deflate_block(Block& block) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    if (!block.dictionary.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.dictionary.data()),
                             static_cast<uInt>(block.dictionary.size())) != Z_OK) {
        deflateEnd(&z);
        return;
    }
    z.next_in = reinterpret_cast<Bytef*>(block.in.data());
    z.avail_in = static_cast<uInt>(block.in.size());
    const std::size_t bound = deflateBound(&z, static_cast<uLong>(block.in.size())) + 64;
    block.out.resize(std::max(block.out.capacity(), bound));  // a reused buffer keeps its size
    std::size_t used = 0;
    for (;;) {
        if (used == block.out.size()) block.out.resize(block.out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(block.out.data() + used);
        z.avail_out = static_cast<uInt>(block.out.size() - used);
        const int rc = deflate(&z, block.last ? Z_FINISH : Z_SYNC_FLUSH);
        used = block.out.size() - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            return;
        }
        // A sync flush is complete once all input is taken and room was left over.
        if (!block.last && z.avail_in == 0 && z.avail_out > 0) break;
    }
    deflateEnd(&z);
    block.out.resize(used);
    block.crc = crc32(0L, reinterpret_cast<const Bytef*>(block.in.data()), static_cast<uInt>(block.in.size()));
    block.ok = true;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A gzip file written to a descriptor as its data arrives: full blocks go to the
// compressing threads, finished ones are written out in order. A block is handed
// over only once a byte after it has arrived, so the last block (the one finished)
// is known without looking ahead, and the bytes match those of compressing the
// whole data at once in the same blocks.
class GzipStream {
public:
    explicit GzipStream(int fd) : fd_(fd) {
        // The gzip header: deflate, no name, no time stamp, no extra flags, Unix.
        pending_.reserve(kBlock);
        if (auto ok = write_out(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10)); !ok) status_ = ok;
    }

    ~GzipStream() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        workers_.clear();  // joins
    }

    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    const Status& status() const { return status_; }

    Status write(const char* data, std::size_t size) {
        while (status_ && size > 0) {
            if (pending_.size() == kBlock) submit(false);
            const std::size_t take = std::min(size, kBlock - pending_.size());
            pending_.append(data, take);
            data += take;
            size -= take;
        }
        return status_;
    }

    // Compresses what is left as the finished last block and writes the trailer.
    Status finish() {
        if (status_) submit(true);
        while (status_ && !in_flight_.empty()) write_head(true);
        if (!status_) return status_;
        std::string trailer;
        put_le32(trailer, static_cast<std::uint32_t>(crc_));
        put_le32(trailer, static_cast<std::uint32_t>(total_ & 0xFFFFFFFFu));
        return write_out(trailer);
    }

private:
    void submit(bool last) {
        std::unique_ptr<Block> block;
        if (spare_.empty()) {
            block = std::make_unique<Block>();
        } else {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        block->in.swap(pending_);
        pending_.clear();
        block->last = last;
        block->ok = block->done = false;
        block->dictionary.swap(window_);
        const std::size_t keep = std::min(block->in.size(), kWindow);
        window_.assign(block->in, block->in.size() - keep, keep);
        pending_.reserve(kBlock);
        Block* raw = block.get();
        // Helpers start with the first block that is not the last: an archive of
        // one block (a few changed files) needs none. Without any, the calling
        // thread compresses.
        if (!last && !started_) {
            started_ = true;
            util::start_helpers(workers_, std::min<std::size_t>(util::core_count(), 8), [this] { work(); });
            // Enough blocks to keep every helper busy while the oldest is written out.
            in_flight_limit_ = workers_.size() + 2;
        }
        if (workers_.empty()) {
            deflate_block(*raw);
            raw->done = true;
            in_flight_.push_back(std::move(block));
        } else {
            in_flight_.push_back(std::move(block));
            {
                std::lock_guard lock(m_);
                queue_.push_back(raw);
            }
            work_cv_.notify_one();
        }
        // Whatever is finished goes out now; beyond the limit the oldest is waited for.
        while (status_ && !in_flight_.empty()) {
            if (!write_head(in_flight_.size() >= in_flight_limit_)) break;
        }
    }

    // Writes the oldest block when it is finished (waiting for it with `wait`);
    // whether it was written.
    bool write_head(bool wait) {
        Block* head = in_flight_.front().get();
        {
            std::unique_lock lock(m_);
            if (!head->done) {
                if (!wait) return false;
                done_cv_.wait(lock, [head] { return head->done; });
            }
        }
        if (!head->ok) {
            status_ = fail(Error::from_io_error("could not compress the archive"));
            return false;
        }
        crc_ = crc32_combine(crc_, head->crc, static_cast<z_off_t>(head->in.size()));
        total_ += head->in.size();
        if (auto ok = write_out(head->out); !ok) {
            status_ = ok;
            return false;
        }
        // Its buffers serve a later block: no new memory to fault in for each one.
        spare_.push_back(std::move(in_flight_.front()));
        in_flight_.pop_front();
        return true;
    }

    Status write_out(std::string_view bytes) {
        if (auto written = util::write_all(fd_, bytes); !written) return fail(errno_error(written.error()));
        return {};
    }

    void work() {
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock lock(m_);
                work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                block = queue_.front();
                queue_.pop_front();
            }
            deflate_block(*block);
            {
                std::lock_guard lock(m_);
                block->done = true;
            }
            done_cv_.notify_all();
        }
    }

    int fd_;
    Status status_;
    std::string pending_;
    std::string window_;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    std::uint64_t total_ = 0;
    bool started_ = false;
    std::size_t in_flight_limit_ = 1;
    std::deque<std::unique_ptr<Block>> in_flight_;  // in stream order, the calling thread's alone
    std::vector<std::unique_ptr<Block>> spare_;      // written out, their buffers kept

    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<Block*> queue_;  // waiting for a compressing thread
    bool stop_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// The files to pack, opened and (the small ones) read by helper threads ahead of
// the one that writes the archive, which takes them in order: the opening and
// reading of many small files, not the compression, would otherwise set the pace.
// A bounded number of files and bytes is held at any time; larger files are only
// opened ahead and read by the writer in pieces.
class ReadAhead {
public:
    static constexpr std::size_t kAhead = 256;            // files opened ahead at most
    static constexpr std::size_t kWhole = std::size_t{1} << 16;  // read whole up to this size
    static constexpr std::size_t kWakeEvery = 32;

    struct File {
        util::UniqueFd fd;
        struct stat st{};
        int error = 0;        // errno of the opening or reading
        bool shrank = false;  // read short of the size it had when opened
        bool whole = false;   // `data` holds all of it
        std::string data;
    };

    ReadAhead(std::string base, const std::vector<std::string>& paths) : base_(std::move(base)), paths_(paths) {
        // With no helper each file is opened when it is taken.
        util::start_helpers(readers_, std::min({util::core_count(), std::size_t{4}, paths_.size() / 64}),
                            [this] { read_ahead(); });
    }

    ~ReadAhead() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        space_cv_.notify_all();
        readers_.clear();  // joins; the files still open close with their slots
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The i-th file (i counting up by one from 0), waiting for it; it stays valid
    // until `done(i)`.
    File& take(std::size_t i) {
        File& f = slots_[i % kAhead];
        if (readers_.empty()) {
            load(i, f);
            return f;
        }
        std::unique_lock lock(m_);
        if (!ready_[i % kAhead]) {
            writer_waits_ = true;
            ready_cv_.wait(lock, [&] { return ready_[i % kAhead]; });
            writer_waits_ = false;
        }
        return f;
    }

    // Closes the i-th file and frees its place for one further ahead.
    void done(std::size_t i) {
        File& f = slots_[i % kAhead];
        f.fd.close();
        f.error = 0;
        f.shrank = f.whole = false;
        f.data.clear();
        if (readers_.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(m_);
            ready_[i % kAhead] = false;
            taken_ = i + 1;
            wake = readers_waiting_ > 0 && taken_ % kWakeEvery == 0;
        }
        // Waiting readers are woken once room for a batch of files was made, not
        // once a file: they stay far enough ahead all the same.
        if (wake) space_cv_.notify_all();
    }

private:
    void load(std::size_t i, File& f) const {
        const std::string path = base_ + "/" + paths_[i];
        // The listing holds regular files only: a link put in one's place since
        // would send whatever it points to, anywhere on this machine.
        // Nor does a pipe put there hold the packing up: it is refused once opened.
        f.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!f.fd.valid() || ::fstat(f.fd.get(), &f.st) != 0) {
            f.error = errno;
            return;
        }
        if (!S_ISREG(f.st.st_mode) || static_cast<std::uint64_t>(f.st.st_size) > kWhole) return;
        f.data.resize(static_cast<std::size_t>(f.st.st_size));
        for (std::size_t got = 0; got < f.data.size();) {
            const ssize_t n = ::read(f.fd.get(), f.data.data() + got, f.data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                f.error = errno;
                return;
            }
            if (n == 0) {
                f.shrank = true;
                return;
            }
            got += static_cast<std::size_t>(n);
        }
        f.whole = true;
        f.fd.close();
    }

    void read_ahead() {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(m_);
                ++readers_waiting_;
                space_cv_.wait(lock, [this] { return stop_ || next_ >= paths_.size() || next_ < taken_ + kAhead; });
                --readers_waiting_;
                if (stop_ || next_ >= paths_.size()) return;
                i = next_++;
            }
            load(i, slots_[i % kAhead]);
            bool wake = false;
            {
                std::lock_guard lock(m_);
                ready_[i % kAhead] = true;
                wake = writer_waits_;
            }
            if (wake) ready_cv_.notify_all();
        }
    }

    const std::string base_;
    const std::vector<std::string>& paths_;
    std::array<File, kAhead> slots_;

    std::mutex m_;
    std::condition_variable ready_cv_, space_cv_;
    std::array<bool, kAhead> ready_{};
    std::size_t next_ = 0;   // the next file a reader takes
    std::size_t taken_ = 0;  // files the writer is done with
    std::size_t readers_waiting_ = 0;
    bool writer_waits_ = false;
    bool stop_ = false;
    std::vector<std::jthread> readers_;  // last: joined before the rest goes
};

la_ssize_t to_gzip(archive*, void* stream, const void* data, std::size_t size) {
    // A failure is kept by the stream, which the caller asks first.
    if (!static_cast<GzipStream*>(stream)->write(static_cast<const char*>(data), size)) return -1;
    return static_cast<la_ssize_t>(size);
}

struct Writer {
    archive* a = archive_write_new();
    archive_entry* entry = archive_entry_new();
    ~Writer() {
        archive_entry_free(entry);
        archive_write_free(a);
    }
};

}  // namespace

Result<util::HeldTempFile> pack_tar_gz(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
    const std::string top = local_name(folder);
    // Entry names start with the folder's own name; without one they would start
    // with "/" and unpack outside the destination.
    if (top.empty()) return fail(Error::from_io_error(fmt::format("{} has no folder name to pack under", folder.native())));

    auto file = util::HeldTempFile::create("vorna-push-", ".tgz");
    if (!file) return fail(errno_error(file.error()));
    // Declared before the writer, which outlives it: freeing a writer that did not
    // close flushes what it holds into the stream.
    GzipStream gzip(file->fd());
    Writer w;
    const auto failed = [&]() -> std::unexpected<Error> {
        if (!gzip.status()) return fail(gzip.status().error());
        const char* text = archive_error_string(w.a);
        return fail(Error::from_io_error(text != nullptr ? text : "could not write the archive"));
    };
    if (w.a == nullptr || w.entry == nullptr) return fail(Error::from_io_error("could not start an archive"));
    // GNU tar, no padding after the last block, compressed as it is written; every
    // piece goes straight to the compression, which makes its own blocks.
    if (archive_write_set_format_gnutar(w.a) != ARCHIVE_OK || archive_write_set_bytes_per_block(w.a, 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
        archive_write_open(w.a, &gzip, nullptr, to_gzip, nullptr) != ARCHIVE_OK)
        return failed();

    std::vector<char> buffer;
    // One file into the archive, as many bytes as its header gave: a file that
    // grew meanwhile is cut at that size; one that shrank fails the archive rather
    // than send a copy padded with zeros.
    const auto pack_one = [&](ReadAhead::File& f, const std::string& rel) -> Status {
        const std::string path = folder.native() + "/" + rel;
        const auto shrank = [&] {
            return fail(Error::from_io_error(fmt::format("{} shrank while it was being packed", path)));
        };
        if (f.error != 0) return fail(local_file_error(path, f.error));
        if (f.shrank) return shrank();
        // Hashed as a regular file, it is something else now (a folder, a device):
        // nothing of it is sent in its name.
        if (!S_ISREG(f.st.st_mode)) return fail(no_longer_a_file(path));
        std::int64_t left = static_cast<std::int64_t>(f.st.st_size);
        const std::string name = top + "/" + rel;
        archive_entry_clear(w.entry);
        archive_entry_copy_pathname(w.entry, name.c_str());
        archive_entry_set_filetype(w.entry, AE_IFREG);
        archive_entry_set_perm(w.entry, f.st.st_mode & 07777);
        archive_entry_set_size(w.entry, static_cast<la_int64_t>(left));
        archive_entry_set_mtime(w.entry, f.st.st_mtim.tv_sec, 0);
        archive_entry_set_uid(w.entry, f.st.st_uid);
        archive_entry_set_gid(w.entry, f.st.st_gid);
        if (archive_write_header(w.a, w.entry) != ARCHIVE_OK) return failed();
        if (f.whole) {
            if (!f.data.empty() && archive_write_data(w.a, f.data.data(), f.data.size()) !=
                                       static_cast<la_ssize_t>(f.data.size()))
                return failed();
            return {};
        }
        buffer.resize(std::size_t{1} << 20);
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
            const ssize_t n = ::read(f.fd.get(), buffer.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(local_file_error(path, errno));
            }
            if (n == 0) return shrank();
            if (archive_write_data(w.a, buffer.data(), static_cast<std::size_t>(n)) != n) return failed();
            left -= n;
        }
        return {};
    };
    // The archive holds files alone: a folder entry would give a guest folder that
    // exists already this machine's mode (and, unpacked as root, its owner) where
    // the guest's own must stay. The folders the guest's tar makes take the guest's
    // defaults; the push itself keeps the guest's tar from writing through a link.
    // Each folder on a file's way is still seen to be one here: a link put in a
    // folder's place since the walk would send what it leads to.
    std::set<std::string> folders_seen;
    const auto still_folders = [&](const std::string& rel) -> Status {
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string below = rel.substr(0, slash);
            if (!folders_seen.insert(below).second) continue;
            const std::string path = folder.native() + "/" + below;
            struct stat st{};
            if (::lstat(path.c_str(), &st) != 0) return fail(local_file_error(path, errno));
            if (!S_ISDIR(st.st_mode)) return fail(local_file_error(path, ENOTDIR));
        }
        return {};
    };
    ReadAhead files(folder.native(), paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (auto seen = still_folders(paths[i]); !seen) return fail(seen.error());
        const Status packed = pack_one(files.take(i), paths[i]);
        files.done(i);
        if (!packed) return fail(packed.error());
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) return failed();
    if (auto done = gzip.finish(); !done) return fail(done.error());
    if (auto closed = file->close(); !closed) return fail(errno_error(closed.error()));
    return std::move(*file);
}

}  // namespace vorna::remote
