// Seed building beside a reference measured in the same run:
//   sha512_crypt, 5000 rounds       vs  crypt_rn called directly (libcrypt opened here)
//   write_seed_iso, two small files vs  `genisoimage -J -R -V CIDATA` of the same files,
//                                       run as a whole process
// Prints the medians and their ratios. Usage: seed_bench [runs]
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "seed/seed.hpp"
#include "seed/render.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// Times fn after one uncounted call and returns the middle of the sorted times. For an even count
// that is the upper middle: 30 runs give index 15, the sixteenth smallest. runs must be at least
// 1, or times would be empty when it is indexed.
double median_ms(const std::function<void()>& fn, int runs) {
    fn();  // warm-up: libraries opened, page cache filled
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// The ratio is ours over peer, so 2 ms against 4 ms prints 0.50x, and a value below 1 means the
// project's code was faster.
void report(const char* what, double ours, const char* peer_name, double peer) {
    std::printf("%-34s %9.3f ms   %-34s %9.3f ms   ratio %.2fx\n", what, ours, peer_name, peer, ours / peer);
}

// Returns the child's exit code, or -1 when it could not be started or was ended by a signal. argv
// must not be empty. The pointers in args borrow argv's strings, and only stderr is silenced;
// stdout is inherited.
int spawn_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which max raises to 1, so median_ms gets at least
    // one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    // ---- SHA-512-crypt --------------------------------------------------------------
    using CryptRn = char* (*)(const char*, const char*, void*, int);
    void* lib = dlopen("libcrypt.so.1", RTLD_NOW);
    auto direct = lib ? reinterpret_cast<CryptRn>(dlsym(lib, "crypt_rn")) : nullptr;
    if (direct == nullptr) {
        std::fprintf(stderr, "libcrypt.so.1 has no crypt_rn\n");
        return 1;
    }
    const std::string password = "correct horse battery";
    const std::string salt = "saltsaltsaltsalt";
    // Without a rounds= field the $6$ scheme uses 5000 rounds, the count passed to sha512_crypt
    // below; both sides must do the same work for the ratio to mean anything.
    const std::string setting = "$6$" + salt + "$";
    // crypt_rn writes its result into this block and returns a pointer into it, so peer_text takes
    // a copy on each run.
    auto data = std::make_unique<crypt_data>();
    std::string ours_text, peer_text;
    const double ours_crypt = median_ms([&] {
        ours_text = vorna::seed_render::sha512_crypt(password, std::string_view(salt), 5000).value_or("");
    }, runs);
    const double peer_crypt = median_ms([&] {
        peer_text = direct(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    }, runs);
    if (ours_text != peer_text) {
        std::fprintf(stderr, "the two hashes differ: %s vs %s\n", ours_text.c_str(), peer_text.c_str());
        return 1;
    }
    report("sha512_crypt (5000 rounds)", ours_crypt, "crypt_rn direct", peer_crypt);

    // ---- seed image -----------------------------------------------------------------
    const fs::path dir = fs::temp_directory_path() / ("vorna_seed_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string user_data = "#cloud-config\nautoinstall:\n  version: 1\n  identity:\n    hostname: web01\n";
    const std::string meta_data = "instance-id: web01-seed\nlocal-hostname: web01\n";
    // Each temporary stream closes at the end of its statement, so the files are complete on disk
    // before genisoimage reads them.
    std::ofstream(dir / "user-data") << user_data;
    std::ofstream(dir / "meta-data") << meta_data;
    vorna::seed::SeedSpec spec;
    spec.kind = vorna::seed::SeedKind::Cidata;
    spec.add_file("user-data", user_data).add_file("meta-data", meta_data);
    bool ok = true;
    // Once ok is false the && skips the remaining writes. Those times would mean nothing, but then
    // the report is never reached.
    const double ours_iso = median_ms([&] { ok = ok && write_seed_iso(spec, dir / "ours.iso").has_value(); }, runs);
    const std::vector<std::string> genisoimage = {
        "genisoimage", "-quiet", "-J", "-R", "-V", "CIDATA", "-o", (dir / "peer.iso").string(),
        (dir / "user-data").string(), (dir / "meta-data").string()};
    const double peer_iso = median_ms([&] { ok = ok && spawn_and_wait(genisoimage) == 0; }, runs);
    // Removed before ok is looked at, so a failed run leaves no directory behind either.
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "an image could not be written\n");
        return 1;
    }
    report("write_seed_iso (in process)", ours_iso, "genisoimage (whole process)", peer_iso);
    return 0;
}
