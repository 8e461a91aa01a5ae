// The command grammar: accepted command lines with the records they produce,
// refused ones with their exit kind and message, help pages and the reader guards.
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/grammar/grammar.hpp"
#include "cli/grammar/records.hpp"
#include "util/settings.hpp"

using namespace vorna::cli;
using Kind = ParseOutcome::Kind;

namespace {

// Rows and tests give only the words a user types after the program name; this puts "vorna" in
// front, because parse_args expects the program name as its first word. {"list"} is parsed as
// {"vorna", "list"}, and {} as the bare program.
ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "vorna");
    return parse_args(words);
}

// Used for trace labels only. Words are separated by one space without quoting, so the row
// {"build", ""} shows as "build " with nothing after the space.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

using Check = std::function<void(const Commands&)>;

// One row of the accepted table. The check gets the whole command variant, so it can test which
// record was chosen as well as the fields in it.
struct Accepted {
    std::vector<std::string> args;
    Check check;
};

// Returns the record held by the variant, or a default-made one after recording a failure that
// names the index found. The checks can then go on reading fields of a wrong variant without an
// exception. It uses EXPECT and not ASSERT because ASSERT returns from the function without a
// value, which does not compile here. T must be default constructible.
template <class T>
const T& as(const Commands& c) {
    // Static, because a reference to it is returned: a local one would be gone by the time the
    // caller reads a field. There is one such object per record type.
    static const T empty{};
    const T* r = std::get_if<T>(&c);
    EXPECT_NE(r, nullptr) << "parsed into variant " << c.index();
    return r ? *r : empty;
}

using Strings = std::vector<std::string>;

// Built on the first call and then shared by reference. The check lambdas capture nothing, so a
// row depends only on the record it is given.
const std::vector<Accepted>& accepted() {
    static const std::vector<Accepted> table = {
        {{"login"}, [](const Commands& c) { EXPECT_TRUE(std::holds_alternative<LoginArgs>(c)); }},
        {{"logout"}, [](const Commands& c) { EXPECT_TRUE(std::holds_alternative<LogoutArgs>(c)); }},
        {{"version"}, [](const Commands& c) { EXPECT_TRUE(std::holds_alternative<VersionArgs>(c)); }},
        // list
        {{"list"}, [](const Commands& c) {
             // An option left out is nullopt, which differs from one given an empty value:
             // `--name=` further down yields an empty string. A change that merges the two cases
             // breaks one of these rows.
             EXPECT_EQ(as<ListArgs>(c).name, std::nullopt);
             EXPECT_FALSE(as<ListArgs>(c).hardware);
         }},
        {{"list", "-n", "Exact"}, [](const Commands& c) { EXPECT_EQ(as<ListArgs>(c).name, "Exact"); }},
        {{"list", "--name", "Exact", "-H"}, [](const Commands& c) {
             EXPECT_EQ(as<ListArgs>(c).name, "Exact");
             EXPECT_TRUE(as<ListArgs>(c).hardware);
         }},
        {{"list", "--name="}, [](const Commands& c) { EXPECT_EQ(as<ListArgs>(c).name, ""); }},
        {{"list", "-nweb"}, [](const Commands& c) { EXPECT_EQ(as<ListArgs>(c).name, "web"); }},
        // stop / start
        {{"stop", "web1"}, [](const Commands& c) {
             // Without options the record keeps its defaults: no waiting, and 120 seconds as the
             // timeout. The timeout has its value even when `--wait` is absent.
             EXPECT_EQ(as<StopArgs>(c).name, "web1");
             EXPECT_FALSE(as<StopArgs>(c).wait);
             EXPECT_EQ(as<StopArgs>(c).timeout, 120);
         }},
        {{"stop", "web1", "-w", "--timeout", "300.5"}, [](const Commands& c) {
             EXPECT_TRUE(as<StopArgs>(c).wait);
             // Exact comparison is fine here because 300.5, like the 1.5, 6.5, 12.5 and 90.5 in
             // other rows, has an exact binary form. A value such as 0.1 would depend on the
             // literal and the reader rounding alike.
             EXPECT_EQ(as<StopArgs>(c).timeout, 300.5);
         }},
        {{"stop", "--timeout=2e3", "web1"}, [](const Commands& c) { EXPECT_EQ(as<StopArgs>(c).timeout, 2000); }},
        // durations: 0 and more as given; beyond the limit (infinity included) is the limit
        {{"stop", "web1", "--timeout", "0"}, [](const Commands& c) { EXPECT_EQ(as<StopArgs>(c).timeout, 0); }},
        {{"stop", "web1", "--timeout=-0"}, [](const Commands& c) { EXPECT_EQ(as<StopArgs>(c).timeout, 0); }},
        {{"start", "web1", "--timeout", "1.5"}, [](const Commands& c) { EXPECT_EQ(as<StartArgs>(c).timeout, 1.5); }},
        {{"ssh", "web1", "--timeout", "inf"},
         [](const Commands& c) { EXPECT_EQ(as<SshArgs>(c).timeout, vorna::cli::MAX_DURATION_SECONDS); }},
        {{"import", "w", "--image", "u", "--timeout", "1e10"},
         [](const Commands& c) { EXPECT_EQ(as<ImportArgs>(c).timeout, vorna::cli::MAX_DURATION_SECONDS); }},
        {{"build", "u.yaml", "--install-timeout=Infinity"},
         [](const Commands& c) { EXPECT_EQ(as<BuildArgs>(c).install_timeout, vorna::cli::MAX_DURATION_SECONDS); }},
        {{"exec", "w", "--timeout", "0", "--", "ls"}, [](const Commands& c) { EXPECT_EQ(as<ExecArgs>(c).timeout, 0); }},
        {{"exec", "w", "--timeout=1.5", "--", "ls"}, [](const Commands& c) { EXPECT_EQ(as<ExecArgs>(c).timeout, 1.5); }},
        {{"job", "w", "s", "-r", "r", "-o", "o", "--poll", "0", "--timeout", "1e999"}, [](const Commands& c) {
             // Both ends of the duration range in one line: 0 is kept as 0 and does not fall back
             // to the default of 30, while 1e999 is too large for a double and ends up at the
             // limit.
             EXPECT_EQ(as<JobArgs>(c).poll, 0);
             EXPECT_EQ(as<JobArgs>(c).timeout, vorna::cli::MAX_DURATION_SECONDS);
         }},
        {{"start", "web1", "--book"}, [](const Commands& c) {
             // `--book` sets only its own flag. It does not switch on waiting, and the length of
             // the booking stays at its default of 60 minutes.
             EXPECT_TRUE(as<StartArgs>(c).book);
             EXPECT_FALSE(as<StartArgs>(c).wait);
             EXPECT_EQ(as<StartArgs>(c).book_minutes, 60);
             EXPECT_EQ(as<StartArgs>(c).timeout, 120);
         }},
        {{"start", "web1", "--book-minutes", "90"}, [](const Commands& c) { EXPECT_EQ(as<StartArgs>(c).book_minutes, 90); }},
        {{"start", "web1", "--book-minutes=-5"}, [](const Commands& c) { EXPECT_EQ(as<StartArgs>(c).book_minutes, -5); }},
        {{"start", "-wb", "web1"}, [](const Commands& c) {
             // Short flags can be joined in one word: `-wb` is read as `-w` and then `-b`. Options
             // may also stand before the name.
             EXPECT_TRUE(as<StartArgs>(c).wait);
             EXPECT_TRUE(as<StartArgs>(c).book);
         }},
        // hardware
        {{"hardware", "web1", "-c", "4", "-m", "6.5"}, [](const Commands& c) {
             // A short letter belongs to its command. `-c` is the number of vcpus here, the
             // category for `create` and a collected file for `job`.
             EXPECT_EQ(as<HardwareArgs>(c).vcpus, 4);
             EXPECT_EQ(as<HardwareArgs>(c).memory_gb, 6.5);
             EXPECT_EQ(as<HardwareArgs>(c).gpu, std::nullopt);
         }},
        {{"hardware", "web1"}, [](const Commands& c) {
             EXPECT_EQ(as<HardwareArgs>(c).vcpus, std::nullopt);
             EXPECT_EQ(as<HardwareArgs>(c).memory_gb, std::nullopt);
             EXPECT_EQ(as<HardwareArgs>(c).gpu, std::nullopt);
         }},
        {{"hardware", "web1", "--vcpus=-2", "--gpu", "none"}, [](const Commands& c) {
             // The minus sign is accepted because the value is joined with `=`. The grammar puts
             // no lower bound on the number, so -2 arrives in the record as it is; as a separate
             // word, `-2` would be taken for an option.
             EXPECT_EQ(as<HardwareArgs>(c).vcpus, -2);
             EXPECT_EQ(as<HardwareArgs>(c).gpu, "none");
         }},
        // delete / create
        {{"delete", "web1", "-y", "--permanent"}, [](const Commands& c) {
             EXPECT_TRUE(as<DeleteArgs>(c).yes);
             EXPECT_TRUE(as<DeleteArgs>(c).permanent);
         }},
        {{"create", "web1", "-t", "base", "-d", "desc", "-c", "Linux", "--filter", "ubu", "-y", "--gpu", "2Q"},
         [](const Commands& c) {
             // Bound once, so that a wrong variant is reported a single time and not once for each
             // field.
             const auto& a = as<CreateArgs>(c);
             EXPECT_EQ(a.name, "web1");
             EXPECT_EQ(a.template_, "base");
             EXPECT_EQ(a.description, "desc");
             EXPECT_EQ(a.category, "Linux");
             EXPECT_EQ(a.filter_name, "ubu");
             EXPECT_TRUE(a.yes);
             EXPECT_EQ(a.gpu, "2Q");
         }},
        // view: override pair, free-text auto-resize
        {{"view", "web1"}, [](const Commands& c) {
             // The default is the text "auto". The field is a plain string with no list of choices
             // in the grammar, which is why "sideways" is accepted in a later row, unlike a wrong
             // `--bus` value.
             EXPECT_EQ(as<ViewArgs>(c).auto_resize, "auto");
             EXPECT_FALSE(as<ViewArgs>(c).install_flag);
             EXPECT_FALSE(as<ViewArgs>(c).no_install);
             EXPECT_FALSE(as<ViewArgs>(c).debug);
         }},
        {{"view", "web1", "--no-install", "--install"}, [](const Commands& c) {
             // The later option of the pair wins and clears the earlier one, so the two flags are
             // not both true after parsing.
             EXPECT_TRUE(as<ViewArgs>(c).install_flag);
             EXPECT_FALSE(as<ViewArgs>(c).no_install);
         }},
        {{"view", "web1", "--install", "--no-install"}, [](const Commands& c) {
             EXPECT_FALSE(as<ViewArgs>(c).install_flag);
             EXPECT_TRUE(as<ViewArgs>(c).no_install);
         }},
        {{"view", "web1", "--install", "--no-install", "--install"}, [](const Commands& c) {
             // `--install` stands here twice and is still accepted: the `--no-install` between
             // them cleared the first, so the last one counts as a first use. Two in a row, with
             // nothing between, are refused as a repeat in the other table.
             EXPECT_TRUE(as<ViewArgs>(c).install_flag);
             EXPECT_FALSE(as<ViewArgs>(c).no_install);
         }},
        {{"view", "web1", "--auto-resize", "sideways", "--debug"}, [](const Commands& c) {
             EXPECT_EQ(as<ViewArgs>(c).auto_resize, "sideways");
             EXPECT_TRUE(as<ViewArgs>(c).debug);
         }},
        // ssh: options before the first command word, the rest verbatim
        {{"ssh", "web1"}, [](const Commands& c) {
             // An empty command is allowed for `ssh`, whereas `exec` requires at least one word.
             // Code that reads this record has to handle the empty list.
             EXPECT_TRUE(as<SshArgs>(c).command.empty());
             EXPECT_EQ(as<SshArgs>(c).timeout, 120);
             EXPECT_EQ(as<SshArgs>(c).ssh_user, std::nullopt);
             EXPECT_EQ(as<SshArgs>(c).identity, std::nullopt);
             EXPECT_EQ(as<SshArgs>(c).password, std::nullopt);
         }},
        {{"ssh", "web1", "-l", "root", "uname", "--dry-run"}, [](const Commands& c) {
             // `-l root` stands before the first command word and is read as an option. `uname`
             // ends option reading, so the `--dry-run` after it goes to the command and the flag
             // stays false.
             EXPECT_EQ(as<SshArgs>(c).ssh_user, "root");
             EXPECT_FALSE(as<SshArgs>(c).dry_run);
             EXPECT_EQ(as<SshArgs>(c).command, (Strings{"uname", "--dry-run"}));
         }},
        {{"ssh", "web1", "--dry-run", "--", "ls", "-la", "/tmp"}, [](const Commands& c) {
             // The first `--` ends the options and is dropped from the command. Only that one is
             // dropped: `-- -- a` in a later row keeps the second and gives {"--", "a"}.
             EXPECT_TRUE(as<SshArgs>(c).dry_run);
             EXPECT_EQ(as<SshArgs>(c).command, (Strings{"ls", "-la", "/tmp"}));
         }},
        {{"ssh", "web1", "uname", "-a"}, [](const Commands& c) { EXPECT_EQ(as<SshArgs>(c).command, (Strings{"uname", "-a"})); }},
        {{"ssh", "web1", "-x"}, [](const Commands& c) { EXPECT_EQ(as<SshArgs>(c).command, (Strings{"-x"})); }},
        {{"ssh", "web1", "--", "--", "a"}, [](const Commands& c) { EXPECT_EQ(as<SshArgs>(c).command, (Strings{"--", "a"})); }},
        {{"ssh", "web1", "ls", "-h"}, [](const Commands& c) { EXPECT_EQ(as<SshArgs>(c).command, (Strings{"ls", "-h"})); }},
        {{"ssh", "-i", "~/.ssh/k", "web1", "--password", "s3cret", "--timeout", "5"}, [](const Commands& c) {
             // The path is kept as typed. The grammar does not expand the tilde, so whoever opens
             // the file receives "~/.ssh/k".
             EXPECT_EQ(as<SshArgs>(c).identity, std::filesystem::path("~/.ssh/k"));
             EXPECT_EQ(as<SshArgs>(c).password, "s3cret");
             EXPECT_EQ(as<SshArgs>(c).timeout, 5);
         }},
        // build
        {{"build", "ubuntu.yaml"}, [](const Commands& c) {
             const auto& a = as<BuildArgs>(c);
             EXPECT_EQ(a.profile_path, std::filesystem::path("ubuntu.yaml"));
             // All six flags start out false. Each override pair has a field for both of its
             // sides, so "neither was given" can be told apart from either choice.
             EXPECT_FALSE(a.keep_media || a.no_promote || a.no_viewer || a.dry_run || a.promote_flag || a.viewer_flag);
             EXPECT_EQ(a.identity, std::nullopt);
             EXPECT_EQ(a.from_desktop, std::nullopt);
             EXPECT_EQ(a.login_user, std::nullopt);
             EXPECT_EQ(a.login_password, std::nullopt);
             EXPECT_EQ(a.install_timeout, 3600);
         }},
        {{"build", "ubuntu.yaml", "--no-promote", "--promote", "--viewer", "--no-viewer"}, [](const Commands& c) {
             // The two pairs are resolved independently, each by its last member. `--no-promote
             // --promote` leaves promote_flag set, and `--viewer --no-viewer` leaves no_viewer
             // set; neither pair touches the other.
             EXPECT_FALSE(as<BuildArgs>(c).no_promote);
             EXPECT_TRUE(as<BuildArgs>(c).promote_flag);
             EXPECT_TRUE(as<BuildArgs>(c).no_viewer);
             EXPECT_FALSE(as<BuildArgs>(c).viewer_flag);
         }},
        {{"build", "ubuntu.yaml", "--install-timeout", "5400.5", "--from-desktop", "web1", "--login-user", "admin"},
         [](const Commands& c) {
             EXPECT_EQ(as<BuildArgs>(c).install_timeout, 5400.5);
             EXPECT_EQ(as<BuildArgs>(c).from_desktop, "web1");
             EXPECT_EQ(as<BuildArgs>(c).login_user, "admin");
             // `build` accepts a login user without a password and leaves the password unset.
             // `import` is stricter: there `--user` and `--password` each require the other, as
             // the refused rows show.
             EXPECT_EQ(as<BuildArgs>(c).login_password, std::nullopt);
         }},
        // import
        {{"import", "web01", "--image", "https://example.test/a.qcow2"}, [](const Commands& c) {
             const auto& a = as<ImportArgs>(c);
             EXPECT_EQ(a.image, "https://example.test/a.qcow2");
             // The sizes have defaults in the record, so `import` needs only a name and an image.
             // user, password and template_ stay unset to show that they were not given.
             EXPECT_EQ(a.disk_gb, 40);
             EXPECT_EQ(a.memory_gb, 4);
             EXPECT_EQ(a.vcpus, 2);
             EXPECT_EQ(a.bus, "virtio");
             EXPECT_EQ(a.timeout, 3600);
             EXPECT_FALSE(a.keep_media);
             EXPECT_EQ(a.user, std::nullopt);
             EXPECT_EQ(a.password, std::nullopt);
             EXPECT_EQ(a.template_, std::nullopt);
         }},
        {{"import", "web01", "--image", "u", "--bus", "sata", "--user", "admin", "--password", "pw", "--timeout",
          "90.5", "--disk-gb=-5", "--template", "t1", "--keep-media"},
         [](const Commands& c) {
             const auto& a = as<ImportArgs>(c);
             EXPECT_EQ(a.bus, "sata");
             EXPECT_EQ(a.user, "admin");
             EXPECT_EQ(a.password, "pw");
             EXPECT_EQ(a.timeout, 90.5);
             // A negative size passes the grammar when it is joined with `=`. The grammar checks
             // only that the text is a whole number, not that the size makes sense.
             EXPECT_EQ(a.disk_gb, -5);
             EXPECT_EQ(a.template_, "t1");
             EXPECT_TRUE(a.keep_media);
         }},
        // guest commands
        {{"up", "web1"}, [](const Commands& c) {
             // The guest commands `up` and `restart` wait 300 seconds by default, against the 120
             // of `start`, `stop` and `ssh`.
             EXPECT_EQ(as<UpArgs>(c).timeout, 300);
             EXPECT_EQ(as<UpArgs>(c).template_, std::nullopt);
             EXPECT_EQ(as<UpArgs>(c).identity, std::nullopt);
         }},
        {{"up", "web1", "-t", "base", "--timeout", "12.5"}, [](const Commands& c) {
             EXPECT_EQ(as<UpArgs>(c).template_, "base");
             EXPECT_EQ(as<UpArgs>(c).timeout, 12.5);
         }},
        {{"restart", "web1", "-i", "keys/id"}, [](const Commands& c) {
             EXPECT_EQ(as<RestartArgs>(c).identity, std::filesystem::path("keys/id"));
             EXPECT_EQ(as<RestartArgs>(c).timeout, 300);
         }},
        {{"exec", "web1", "--", "ls", "-la"}, [](const Commands& c) {
             EXPECT_EQ(as<ExecArgs>(c).command, (Strings{"ls", "-la"}));
             EXPECT_FALSE(as<ExecArgs>(c).fresh);
             // Unlike the other timeouts this one is optional. nullopt means none was given and
             // must not be confused with 0, which `exec w --timeout 0` stores as a real value.
             EXPECT_EQ(as<ExecArgs>(c).timeout, std::nullopt);
         }},
        {{"exec", "web1", "--fresh", "--timeout", "9", "--", "--fresh"}, [](const Commands& c) {
             // The same word on both sides of `--`: the first sets the flag, the second is part of
             // the command. Only the position decides.
             EXPECT_TRUE(as<ExecArgs>(c).fresh);
             EXPECT_EQ(as<ExecArgs>(c).timeout, 9);
             EXPECT_EQ(as<ExecArgs>(c).command, (Strings{"--fresh"}));
         }},
        {{"exec", "web1", "--", "--fresh"}, [](const Commands& c) { EXPECT_FALSE(as<ExecArgs>(c).fresh); }},
        {{"exec", "web1", "uname", "--fresh"}, [](const Commands& c) {
             // No `--` is needed to end the options. The first command word, `uname`, does it, so
             // `--fresh` is passed on and the flag stays false.
             EXPECT_FALSE(as<ExecArgs>(c).fresh);
             EXPECT_EQ(as<ExecArgs>(c).command, (Strings{"uname", "--fresh"}));
         }},
        {{"push", "web1", "./src", "--mirror"}, [](const Commands& c) {
             EXPECT_EQ(as<PushArgs>(c).source, std::filesystem::path("./src"));
             EXPECT_TRUE(as<PushArgs>(c).mirror);
             EXPECT_FALSE(as<PushArgs>(c).full);
             EXPECT_EQ(as<PushArgs>(c).dest, std::nullopt);
         }},
        {{"pull", "web1", "/etc/os-release"}, [](const Commands& c) {
             EXPECT_EQ(as<PullArgs>(c).remote_path, "/etc/os-release");
             // A missing local path is nullopt. A typed `-` is stored as the text "-" in the next
             // row, so the two can be told apart by the code that writes the file.
             EXPECT_EQ(as<PullArgs>(c).local, std::nullopt);
         }},
        {{"pull", "web1", "/etc/os-release", "-"}, [](const Commands& c) { EXPECT_EQ(as<PullArgs>(c).local, "-"); }},
        {{"job", "web1", "s.ps1", "-r", "C:\\r.txt", "-o", "out.txt", "-a", "-Verbose", "--arg", "3", "-c", "a=b",
          "--collect", "c=d", "--dir", "D:\\jobs"},
         [](const Commands& c) {
             // `-a` takes the following word as its value even when that word starts with a
             // hyphen, as `-Verbose` does. `--arg` and `--collect` may also be repeated: their
             // values are appended in the order typed, under the short and the long name alike,
             // where most options refuse a second use.
             const auto& a = as<JobArgs>(c);
             EXPECT_EQ(a.script, std::filesystem::path("s.ps1"));
             EXPECT_EQ(a.result, "C:\\r.txt");
             EXPECT_EQ(a.out, std::filesystem::path("out.txt"));
             EXPECT_EQ(a.arg, (Strings{"-Verbose", "3"}));
             EXPECT_EQ(a.collect, (Strings{"a=b", "c=d"}));
             EXPECT_EQ(a.job_dir, "D:\\jobs");
             EXPECT_EQ(a.label, std::nullopt);
             EXPECT_EQ(a.timeout, 1800);
             EXPECT_EQ(a.poll, 30);
         }},
        // template and media: own options, and those given on the parent
        {{"template"}, [](const Commands& c) {
             // With no subcommand, command is nullopt and the options typed on `template` itself
             // land in fallback. With a subcommand they are read into that subcommand's record
             // instead.
             EXPECT_EQ(as<TemplateArgs>(c).command, std::nullopt);
             EXPECT_FALSE(as<TemplateArgs>(c).fallback.hardware);
         }},
        {{"template", "-H", "-c", "Linux"}, [](const Commands& c) {
             EXPECT_EQ(as<TemplateArgs>(c).command, std::nullopt);
             EXPECT_TRUE(as<TemplateArgs>(c).fallback.hardware);
             EXPECT_EQ(as<TemplateArgs>(c).fallback.category, "Linux");
         }},
        {{"template", "list", "-H", "-c", "Linux"}, [](const Commands& c) {
             const auto& cmd = as<TemplateArgs>(c).command;
             // The left side of && makes sure the optional holds something before it is
             // dereferenced. ASSERT leaves only this lambda, which is enough to skip the std::get
             // calls below that would throw on the wrong alternative.
             ASSERT_TRUE(cmd && std::holds_alternative<TemplateListArgs>(*cmd));
             EXPECT_TRUE(std::get<TemplateListArgs>(*cmd).hardware);
             EXPECT_EQ(std::get<TemplateListArgs>(*cmd).category, "Linux");
         }},
        {{"template", "promote", "my-desktop"}, [](const Commands& c) {
             const auto& cmd = as<TemplateArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<TemplatePromoteArgs>(*cmd));
             EXPECT_EQ(std::get<TemplatePromoteArgs>(*cmd).desktop_name, "my-desktop");
             EXPECT_EQ(std::get<TemplatePromoteArgs>(*cmd).name, std::nullopt);
         }},
        {{"template", "create", "--seed-url", "https://s/seed.iso", "--promote-on-done"}, [](const Commands& c) {
             const auto& cmd = as<TemplateArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<TemplateCreateArgs>(*cmd));
             EXPECT_EQ(std::get<TemplateCreateArgs>(*cmd).seed_url, "https://s/seed.iso");
             EXPECT_TRUE(std::get<TemplateCreateArgs>(*cmd).promote_on_done);
         }},
        {{"media", "--filter", "iso"}, [](const Commands& c) {
             EXPECT_EQ(as<MediaArgs>(c).command, std::nullopt);
             EXPECT_EQ(as<MediaArgs>(c).fallback.filter_name, "iso");
         }},
        {{"media", "--filter", "iso", "list"}, [](const Commands& c) {
             const auto& cmd = as<MediaArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<MediaListArgs>(*cmd));
             // `--filter iso` was typed before `list`, so it belongs to the parent. The list
             // record does not inherit it: its own filter_name stays unset.
             EXPECT_EQ(std::get<MediaListArgs>(*cmd).filter_name, std::nullopt);
         }},
        {{"media", "add", "Ubuntu24", "--url", "https://x/u.iso", "--timeout", "90.5"}, [](const Commands& c) {
             const auto& cmd = as<MediaArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<MediaAddArgs>(*cmd));
             EXPECT_EQ(std::get<MediaAddArgs>(*cmd).timeout, 90.5);
             EXPECT_FALSE(std::get<MediaAddArgs>(*cmd).no_wait);
         }},
        {{"media", "add", "ab", "--url", "http://x/u.iso"}, [](const Commands& c) {
             const auto& cmd = as<MediaArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<MediaAddArgs>(*cmd));
             EXPECT_EQ(std::get<MediaAddArgs>(*cmd).url, "http://x/u.iso");
             EXPECT_EQ(std::get<MediaAddArgs>(*cmd).timeout, 1800);
         }},
        {{"media", "delete", "x", "-y"}, [](const Commands& c) {
             const auto& cmd = as<MediaArgs>(c).command;
             ASSERT_TRUE(cmd && std::holds_alternative<MediaDeleteArgs>(*cmd));
             EXPECT_TRUE(std::get<MediaDeleteArgs>(*cmd).yes);
         }},
        // seed
        {{"seed", "cidata", "--user-data", "u.yaml", "-o", "seed.iso"}, [](const Commands& c) {
             // The command of `seed` is a variant and not an optional, since a bare `seed` never
             // becomes a record. There is nothing to dereference first, unlike for `template`,
             // `media`, `vpn` and `api-key`.
             const auto& s = std::get<SeedCidataArgs>(as<SeedArgs>(c).command);
             EXPECT_EQ(s.user_data, std::filesystem::path("u.yaml"));
             EXPECT_EQ(s.meta_data, std::nullopt);
             EXPECT_EQ(s.output, std::filesystem::path("seed.iso"));
         }},
        {{"seed", "oemdrv", "--kickstart", "ks.cfg", "--output", "o.iso"}, [](const Commands& c) {
             const auto& s = std::get<SeedOemdrvArgs>(as<SeedArgs>(c).command);
             EXPECT_EQ(s.kickstart, std::filesystem::path("ks.cfg"));
             EXPECT_EQ(s.output, std::filesystem::path("o.iso"));
         }},
        // vpn and api-key: absent subcommand means status
        {{"vpn"}, [](const Commands& c) { EXPECT_EQ(as<VpnArgs>(c).command, std::nullopt); }},
        {{"vpn", "status"}, [](const Commands& c) {
             // The explicit word gives a filled optional, while a bare `vpn` gives nullopt. Code
             // that handles the record has to treat both as a status request.
             const auto& cmd = as<VpnArgs>(c).command;
             EXPECT_TRUE(cmd && std::holds_alternative<VpnStatusCommand>(*cmd));
         }},
        {{"vpn", "up", "--no-refresh", "--refresh", "--install", "--no-install"}, [](const Commands& c) {
             // Two override pairs again, each decided by its last member: `--no-refresh --refresh`
             // ends with refresh_flag, and `--install --no-install` with no_install.
             const auto& up = std::get<VpnUpArgs>(*as<VpnArgs>(c).command);
             EXPECT_FALSE(up.no_refresh);
             EXPECT_TRUE(up.refresh_flag);
             EXPECT_TRUE(up.no_install);
             EXPECT_FALSE(up.install_flag);
             EXPECT_FALSE(up.dry_run);
         }},
        {{"vpn", "config", "-o", "wg.conf", "--show"}, [](const Commands& c) {
             const auto& cfg = std::get<VpnConfigArgs>(*as<VpnArgs>(c).command);
             EXPECT_EQ(cfg.output, std::filesystem::path("wg.conf"));
             EXPECT_TRUE(cfg.show);
         }},
        {{"vpn", "down", "--dry-run"}, [](const Commands& c) {
             EXPECT_TRUE(std::get<VpnDownArgs>(*as<VpnArgs>(c).command).dry_run);
         }},
        {{"api-key"}, [](const Commands& c) { EXPECT_EQ(as<ApiKeyArgs>(c).command, std::nullopt); }},
        {{"api-key", "status"}, [](const Commands& c) {
             const auto& cmd = as<ApiKeyArgs>(c).command;
             EXPECT_TRUE(cmd && std::holds_alternative<ApiKeyStatusCommand>(*cmd));
         }},
        {{"api-key", "revoke"}, [](const Commands& c) {
             const auto& cmd = as<ApiKeyArgs>(c).command;
             EXPECT_TRUE(cmd && std::holds_alternative<ApiKeyRevokeCommand>(*cmd));
         }},
        {{"api-key", "create"}, [](const Commands& c) {
             const auto& a = std::get<ApiKeyCreateArgs>(*as<ApiKeyArgs>(c).command);
             // The default of 30 lies inside the accepted range of 1 to 365. The next rows take
             // both ends, 1 and 365, while the refused table has the neighbours 0 and 366.
             EXPECT_EQ(a.days, 30u);
             EXPECT_FALSE(a.replace);
         }},
        {{"api-key", "create", "--days", "1"}, [](const Commands& c) {
             EXPECT_EQ(std::get<ApiKeyCreateArgs>(*as<ApiKeyArgs>(c).command).days, 1u);
         }},
        {{"api-key", "create", "--days=365", "--replace"}, [](const Commands& c) {
             EXPECT_EQ(std::get<ApiKeyCreateArgs>(*as<ApiKeyArgs>(c).command).days, 365u);
             EXPECT_TRUE(std::get<ApiKeyCreateArgs>(*as<ApiKeyArgs>(c).command).replace);
         }},
    };
    return table;
}

// One row of the refused table. The message is looked for as a substring, so a row can test just
// the part of the error that matters to it.
struct Refused {
    std::vector<std::string> args;
    std::string message;  // the key part of the message
};

// How much of the text a row gives decides how strict it is. One that begins with "error: " fixes
// the start of the message, and one that ends in a blank line, such as `--result <RESULT>\n\n`,
// also shows that no further argument is listed as missing. A row that goes on to the usage line
// shows that no tip came in between, as for `LIST`.
const std::vector<Refused>& refused() {
    static const std::vector<Refused> table = {
        // top level: no help subcommand, no version flag, no abbreviations or case folding
        {{"help"}, "error: unrecognized subcommand 'help'"},
        {{"--version"}, "error: unexpected argument '--version' found"},
        {{"-V"}, "error: unexpected argument '-V' found"},
        {{"lis"}, "error: unrecognized subcommand 'lis'\n\n  tip: a similar subcommand exists: 'list'"},
        {{"LIST"}, "error: unrecognized subcommand 'LIST'\n\nUsage: vorna <COMMAND>"},
        {{"template", "help"}, "error: unrecognized subcommand 'help'"},
        {{"seed", "foo"}, "error: unrecognized subcommand 'foo'\n\nUsage: vorna seed <COMMAND>"},
        // required arguments
        {{"ssh"}, "the following required arguments were not provided:\n  <NAME>\n\nUsage: vorna ssh <NAME>"},
        {{"create"}, "required arguments were not provided:\n  <NAME>"},
        {{"delete", "-y"}, "required arguments were not provided:\n  <NAME>\n\nUsage: vorna delete --yes <NAME>"},
        {{"build"}, "required arguments were not provided:\n  <PROFILE>"},
        {{"import", "web01"}, "required arguments were not provided:\n  --image <URL>"},
        {{"import", "--image", "u"}, "required arguments were not provided:\n  <NAME>"},
        {{"import", "w", "--image", "u", "--user", "admin"}, "required arguments were not provided:\n  --password <PASSWORD>"},
        {{"import", "w", "--image", "u", "--password", "pw"}, "required arguments were not provided:\n  --user <USER>"},
        {{"media", "add", "Ubuntu"}, "required arguments were not provided:\n  --url <URL>"},
        {{"template", "promote"}, "required arguments were not provided:\n  <DESKTOP>"},
        {{"up"}, "required arguments were not provided:\n  <NAME>"},
        {{"exec", "web1"}, "required arguments were not provided:\n  <COMMAND>..."},
        {{"exec", "web1", "--"}, "required arguments were not provided:\n  <COMMAND>..."},
        {{"job", "web1", "s.sh", "-o", "o"}, "required arguments were not provided:\n  --result <RESULT>\n\n"},
        {{"job", "web1", "s.sh", "-r", "r"}, "required arguments were not provided:\n  --out <OUT>\n\n"},
        {{"seed", "cidata", "--user-data", "u"}, "required arguments were not provided:\n  --output <FILE>"},
        {{"seed", "cidata", "-o", "o"}, "required arguments were not provided:\n  --user-data <FILE>"},
        // repeats
        {{"list", "-H", "-H"}, "error: the argument '--hardware' cannot be used multiple times\n\nUsage: vorna list [OPTIONS]"},
        {{"create", "web1", "-t", "base", "-t", "other"}, "the argument '--template <TEMPLATE>' cannot be used multiple times"},
        {{"delete", "web1", "-y", "-y"}, "the argument '--yes' cannot be used multiple times"},
        {{"view", "web1", "--install", "--install"}, "the argument '--install' cannot be used multiple times"},
        {{"build", "u.yaml", "--promote", "--promote"}, "the argument '--promote' cannot be used multiple times"},
        {{"vpn", "up", "--dry-run", "--dry-run"}, "the argument '--dry-run' cannot be used multiple times"},
        {{"job", "w", "s", "-r", "r", "-o", "o", "--timeout", "1", "--timeout", "2"},
         "the argument '--timeout <TIMEOUT>' cannot be used multiple times"},
        // values that do not read as their type
        {{"stop", "web1", "--timeout", "soon"}, "invalid value 'soon' for '--timeout <TIMEOUT>': invalid float literal"},
        {{"up", "web1", "--timeout", "soon"}, "invalid value 'soon' for '--timeout <TIMEOUT>'"},
        {{"build", "u.yaml", "--install-timeout", "1h"}, "invalid value '1h' for '--install-timeout <INSTALL_TIMEOUT>'"},
        {{"start", "web1", "--book-minutes", "1.5"},
         "invalid value '1.5' for '--book-minutes <BOOK_MINUTES>': invalid digit found in string"},
        {{"start", "web1", "--book-minutes", "ninety"}, "invalid digit found in string"},
        {{"start", "web1", "--book-minutes", "99999999999999999999"}, "number too large to fit in target type"},
        {{"hardware", "web1", "-c", "2.5"}, "invalid value '2.5' for '--vcpus <VCPUS>'"},
        {{"hardware", "web1", "-m", "lots"}, "invalid value 'lots' for '--memory-gb <MEMORY_GB>': invalid float literal"},
        {{"import", "w", "--image", "u", "--disk-gb", "40.5"}, "invalid value '40.5' for '--disk-gb <GB>'"},
        {{"import", "w", "--image", "u", "--vcpus", "two"}, "invalid value 'two' for '--vcpus <VCPUS>'"},
        {{"import", "w", "--image", "u", "--bus", "SATA"},
         "invalid value 'SATA' for '--bus <BUS>'\n  [possible values: virtio, sata]"},
        {{"import", "w", "--image", "u", "--bus", "ide"}, "[possible values: virtio, sata]"},
        {{"api-key", "create", "--days", "0"}, "invalid value '0' for '--days <DAYS>': 0 is not in 1..=365"},
        {{"api-key", "create", "--days", "366"}, "366 is not in 1..=365"},
        {{"api-key", "create", "--days=-3"}, "-3 is not in 1..=365"},
        {{"build", ""}, "a value is required for '<PROFILE>' but none was supplied"},
        {{"build", "u.yaml", "-i", ""}, "a value is required for '--identity <IDENTITY>' but none was supplied"},
        {{"list", "--name", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        // a negative integer as a word of its own is read as an option (a duration's, below, is its value)
        {{"import", "w", "--image", "u", "--vcpus", "-2"}, "a value is required for '--vcpus <VCPUS>' but none was supplied"},
        // options without values, unknown arguments, values for flags
        {{"stop", "web1", "--timeout"}, "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
        {{"ssh", "web1", "--password"}, "a value is required for '--password <PASSWORD>' but none was supplied"},
        {{"stop", "web1", "--wait=yes"}, "unexpected value 'yes' for '--wait' found; no more were expected"},
        {{"list", "Exact"}, "error: unexpected argument 'Exact' found\n\nUsage: vorna list [OPTIONS]"},
        {{"list", "--hardwar"}, "unexpected argument '--hardwar' found\n\n  tip: a similar argument exists: '--hardware'"},
        {{"stop", "-x"}, "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'"},
        {{"stop", "a", "b"}, "unexpected argument 'b' found"},
        {{"vpn", "status", "--dry-run"}, "unexpected argument '--dry-run' found"},
        {{"api-key", "status", "--replace"}, "unexpected argument '--replace' found"},
        {{"seed", "cidata", "x", "-o", "o", "--user-data", "u"}, "unexpected argument 'x' found"},
    };
    return table;
}

}  // namespace

// Runs each accepted row through the parser and then through its own check. A successful parse
// must bring a record and no text.
TEST(Grammar, AcceptedCommandLinesFillTheirRecords) {
    for (const auto& row : accepted()) {
        // Puts the command line into every failure reported in this pass, including those raised
        // inside the row's lambda, which does not know its own words.
        SCOPED_TRACE(joined(row.args));
        auto out = parse(row.args);
        // ASSERT ends the test at the first refused row, since the check below dereferences
        // out.cli. The parser's text is printed to show why the line was refused.
        ASSERT_EQ(out.kind, Kind::Run) << out.text;
        ASSERT_TRUE(out.cli.has_value());
        EXPECT_TRUE(out.text.empty());
        row.check(out.cli->command);
    }
}

TEST(Grammar, ShortOptionValueForms) {
    // "-c=2", "-c2" and "-c 2" are the same value; a second occurrence is refused.
    for (auto form : {Strings{"-c=2"}, Strings{"-c2"}, Strings{"-c", "2"}}) {
        // The words are put together anew for each form, so the value is given exactly once per
        // command line.
        Strings args{"hardware", "web1"};
        args.insert(args.end(), form.begin(), form.end());
        auto out = parse(args);
        ASSERT_EQ(out.kind, Kind::Run) << out.text;
        EXPECT_EQ(std::get<HardwareArgs>(out.cli->command).vcpus, 2);
    }
    // The short and the long name are one option, so using one of each counts as a repeat. The
    // message shows the long name even though `-c` was typed first.
    auto twice = parse({"hardware", "web1", "-c=2", "--vcpus", "3"});
    EXPECT_EQ(twice.kind, Kind::Usage);
    EXPECT_NE(twice.text.find("the argument '--vcpus <VCPUS>' cannot be used multiple times"), std::string::npos);
}

// Failures here are EXPECTs, so one wrong row does not hide the rest. Besides its own message,
// each row must have no record, start with "error: " and end with the pointer to `--help`.
TEST(Grammar, RefusedCommandLinesAreUsageErrors) {
    for (const auto& row : refused()) {
        SCOPED_TRACE(joined(row.args));
        auto out = parse(row.args);
        EXPECT_EQ(out.kind, Kind::Usage);
        EXPECT_FALSE(out.cli.has_value());
        EXPECT_NE(out.text.find(row.message), std::string::npos) << out.text;
        EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
        // Holds for errors in what was typed. A bare command that needs a subcommand also has the
        // kind Usage but prints its help page, without this last line, so it is tested on its own
        // below.
        EXPECT_TRUE(out.text.ends_with("\n\nFor more information, try '--help'.\n")) << out.text;
    }
}

// Every duration option of the grammar, found by walking it: its command and name
// ("vorna job --poll"), and the option as messages show it.
void durations_of(const vorna::cli::grammar::Command& cmd, const std::string& path,
                  std::map<std::string, std::string>& out) {
    // The key joins the path and the long name: path "vorna job" and option "timeout" give "vorna
    // job --timeout", with the shown form `--timeout <TIMEOUT>` as its value. Options are picked
    // by their value kind, so one that is not declared as a Duration is not found.
    for (const auto& a : cmd.args())
        if (a.kind == vorna::cli::grammar::ValueKind::Duration) out[path + " --" + a.long_name] = a.display();
    // Each level adds its own name to the path, so `add` below `media` is visited as "vorna media
    // add".
    for (const auto& sub : cmd.subcommands()) durations_of(sub, path + " " + sub.name(), out);
}

// The duration of `media add` in a parsed command line.
double media_add_timeout(const Commands& c) {
    // The fallback of -1 is a value the test cannot accept, as it expects 0. A command line parsed
    // into another record therefore fails instead of passing by chance.
    const auto& cmd = as<MediaArgs>(c).command;
    return cmd && std::holds_alternative<MediaAddArgs>(*cmd) ? std::get<MediaAddArgs>(*cmd).timeout : -1;
}

// Runs 11 options with 6 values in 2 forms each, 132 command lines in all. Six of the options take
// the value and hold 0; the other five refuse it with a message.
TEST(Grammar, NegativeAndNotANumberDurationsInEitherForm) {
    // Each duration option in a command line that is otherwise complete; its value
    // goes where VALUE stands, as a word of its own or joined to the option. The waits
    // of the desktop, media, build and import commands take any number (a negative one
    // or not-a-number is a wait of 0 seconds); the guest commands refuse them.
    using Seconds = std::function<double(const Commands&)>;
    // One command line with a placeholder and the way to read its result. An empty function tests
    // as false, which is how the loop below knows that the value must be refused.
    struct Line {
        Strings words;
        Seconds taken;  // the value the record holds; none: refused
    };
    // The keys must be spelled exactly as durations_of builds them, because they are compared with
    // its result and used again to look up the shown form of the option.
    const std::map<std::string, Line> lines = {
        {"vorna build --install-timeout",
         {{"build", "u.yaml", "--install-timeout", "VALUE"},
          [](const Commands& c) { return as<BuildArgs>(c).install_timeout; }}},
        {"vorna import --timeout",
         {{"import", "w", "--image", "u", "--timeout", "VALUE"},
          [](const Commands& c) { return as<ImportArgs>(c).timeout; }}},
        {"vorna start --timeout",
         {{"start", "web1", "--timeout", "VALUE"}, [](const Commands& c) { return as<StartArgs>(c).timeout; }}},
        {"vorna stop --timeout",
         {{"stop", "web1", "--timeout", "VALUE"}, [](const Commands& c) { return as<StopArgs>(c).timeout; }}},
        {"vorna ssh --timeout",
         {{"ssh", "web1", "--timeout", "VALUE"}, [](const Commands& c) { return as<SshArgs>(c).timeout; }}},
        {"vorna media add --timeout", {{"media", "add", "n", "--url", "u", "--timeout", "VALUE"}, media_add_timeout}},
        {"vorna up --timeout", {{"up", "web1", "--timeout", "VALUE"}, nullptr}},
        {"vorna restart --timeout", {{"restart", "web1", "--timeout", "VALUE"}, nullptr}},
        {"vorna exec --timeout", {{"exec", "w", "--timeout", "VALUE", "--", "ls"}, nullptr}},
        {"vorna job --timeout", {{"job", "w", "s", "-r", "r", "-o", "o", "--timeout", "VALUE"}, nullptr}},
        {"vorna job --poll", {{"job", "w", "s", "-r", "r", "-o", "o", "--poll", "VALUE"}, nullptr}},
    };
    // The options are collected from the real command tree, so a new duration option makes this
    // test fail until it has a row above. Both maps are sorted by key, so the two lists of names
    // can be compared directly, whatever the order of the commands in the tree.
    std::map<std::string, std::string> found;
    durations_of(Cli::command_tree(), "vorna", found);
    std::vector<std::string> found_names, listed_names;
    for (const auto& [name, shown] : found) found_names.push_back(name);
    for (const auto& [name, line] : lines) listed_names.push_back(name);
    ASSERT_EQ(found_names, listed_names) << "every duration option needs its command line here";

    for (const auto& [name, line] : lines) {
        // Takes what follows the last space of the key: "vorna media add --timeout" gives
        // "--timeout".
        const std::string option = name.substr(name.rfind(' ') + 1);
        // Covers not-a-number with and without a sign, plain negatives, and negative infinity both
        // spelled out and reached by overflow, since -1e999 does not fit a double.
        for (const char* value : {"nan", "-NaN", "-1", "-0.5", "-inf", "-1e999"}) {
            for (bool joined_form : {false, true}) {
                Strings args;
                for (const auto& w : line.words) {
                    if (w != "VALUE") args.push_back(w);
                    if (w == "VALUE" && !joined_form) args.push_back(value);
                    // Replaces the word just added, which is the option, with the joined form:
                    // {"stop", "web1", "--timeout", "VALUE"} becomes {"stop", "web1",
                    // "--timeout=-1"}. This is why VALUE must stand directly after its option in
                    // each row.
                    if (w == "VALUE" && joined_form) args.back() = option + "=" + value;
                }
                SCOPED_TRACE(joined(args));
                auto out = parse(args);
                if (line.taken) {
                    ASSERT_EQ(out.kind, Kind::Run) << out.text;
                    // This also catches a not-a-number that gets through, because it does not
                    // compare equal to 0.
                    EXPECT_EQ(line.taken(out.cli->command), 0);
                    continue;
                }
                EXPECT_EQ(out.kind, Kind::Usage);
                // The message must repeat the value as typed, so `-NaN` keeps its capitals, and
                // both forms must produce the same text. The lookup in found adds nothing to the
                // map: the ASSERT above has shown that each name is there.
                EXPECT_NE(out.text.find(fmt::format(
                              "error: invalid value '{}' for '{}': expected a number of seconds, 0 or more\n", value,
                              found[name])),
                          std::string::npos)
                    << out.text;
            }
        }
    }
}

// A mistyped option may carry a secret after the `=`. The message names the option alone, and the
// value must not appear anywhere in the text, the tip included.
TEST(Grammar, MistypedOptionsDoNotEchoJoinedValues) {
    auto out = parse({"build", "--login-pasword=hunter2", "u.yaml"});
    EXPECT_EQ(out.kind, Kind::Usage);
    EXPECT_NE(out.text.find("unexpected argument '--login-pasword' found"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("tip: a similar argument exists: '--login-password'"), std::string::npos);
    EXPECT_EQ(out.text.find("hunter2"), std::string::npos) << out.text;
}

// A word comes back in a usage error as every message shows a caller's text: escaped,
// so that a control sequence in it (a window title, in `vorna list "$(printf
// 'x\033]0;T\007')"`) never reaches the terminal, and cut, so that a long one does not
// come back whole. Each place of the grammar that repeats a word, with both words.
TEST(Grammar, UsageErrorsShowTypedWordsEscapedAndCut) {
    // Each entry builds a command line that puts the given word in one place where the grammar
    // repeats it. The label goes into the trace, as the lines themselves would be hard to read
    // with control characters or 1000 letters in them.
    const struct {
        const char* what;
        std::function<Strings(const std::string&)> line;
    } places[] = {
        {"an unknown subcommand", [](const std::string& w) { return Strings{w}; }},
        {"an argument too many", [](const std::string& w) { return Strings{"list", w}; }},
        {"an unknown long option", [](const std::string& w) { return Strings{"list", "--" + w}; }},
        {"an unknown short option, and the tip", [](const std::string& w) { return Strings{"stop", "-" + w}; }},
        {"a value given to a flag", [](const std::string& w) { return Strings{"stop", "web1", "--wait=" + w}; }},
        {"a value that is not a number", [](const std::string& w) { return Strings{"stop", "web1", "--timeout", w}; }},
        {"a value that is not a choice",
         [](const std::string& w) { return Strings{"import", "w", "--image", "u", "--bus", w}; }},
        {"a value given to --help", [](const std::string& w) { return Strings{"list", "--help=" + w}; }},
        {"a value given to -h", [](const std::string& w) { return Strings{"list", "-h=" + w}; }},
    };
    // A complete terminal sequence that sets a window title: ESC, "]0;", the title T and the
    // closing BEL. The leading x makes the word start with a printable letter, so it still reads
    // as an option name after `-` or `--`.
    const std::string title = "x\x1b]0;T\x07";
    const std::string long_word(1000, 'a');
    for (const auto& place : places) {
        SCOPED_TRACE(place.what);
        auto titled = parse(place.line(title));
        EXPECT_EQ(titled.kind, Kind::Usage);
        // Looks for either raw control byte anywhere in the text, so a second mention of the word,
        // as in a tip, is covered too.
        EXPECT_EQ(titled.text.find_first_of("\x1b\x07"), std::string::npos) << titled.text;
        EXPECT_NE(titled.text.find("x\\u{1b}]0;T\\u{7}'"), std::string::npos) << titled.text;

        auto long_one = parse(place.line(long_word));
        EXPECT_EQ(long_one.kind, Kind::Usage);
        // A run of 201 letters must not occur, so at most 200 of the 1000 are shown in a row. The
        // next check wants the mark that tells the reader the word was cut.
        EXPECT_EQ(long_one.text.find(std::string(201, 'a')), std::string::npos) << long_one.text;
        EXPECT_NE(long_one.text.find("a\u2026 (cut from "), std::string::npos) << long_one.text;
    }
}

// Compares whole messages, which fixes the order of the parts and the blank lines between them.
// The table of refused lines looks only at fragments and would miss an extra or moved part.
TEST(Grammar, UsageErrorLayout) {
    EXPECT_EQ(parse({"--version"}).text,
              "error: unexpected argument '--version' found\n\n"
              "Usage: vorna <COMMAND>\n\n"
              "For more information, try '--help'.\n");
    // The usage line lists `<NAME>` too, although `w` already filled it: it shows the arguments
    // the command needs, not just those still missing.
    EXPECT_EQ(parse({"import", "w"}).text,
              "error: the following required arguments were not provided:\n"
              "  --image <URL>\n\n"
              "Usage: vorna import --image <URL> <NAME>\n\n"
              "For more information, try '--help'.\n");
    // A bad value gets the list of choices and a tip, but no usage line, unlike the two errors
    // above.
    EXPECT_EQ(parse({"import", "w", "--image", "u", "--bus", "sat"}).text,
              "error: invalid value 'sat' for '--bus <BUS>'\n"
              "  [possible values: virtio, sata]\n\n"
              "  tip: a similar value exists: 'sata'\n\n"
              "For more information, try '--help'.\n");
}

// A command that cannot run without a subcommand answers with its help page when it gets none. The
// text is the same as for a help request and only the kind differs, so the caller can still tell
// an incomplete command line from a question.
TEST(Grammar, BareCommandsShowTheirHelpAsUsageErrors) {
    auto bare = parse({});
    EXPECT_EQ(bare.kind, Kind::Usage);
    EXPECT_TRUE(bare.text.starts_with("Manage VornaVDI virtual desktops on the Nordel educational platform\n\n"
                                      "Usage: vorna <COMMAND>\n\nCommands:\n  login     Log in to Nordel"))
        << bare.text;
    // All 24 subcommands in grammar order, and no `help` among them.
    std::size_t at = 0;
    for (std::string_view name : COMMAND_NAMES) {
        // The line break, the two spaces and the space after the name tie the match to the command
        // column, so a short name such as `up` is not found inside another word.
        auto found = bare.text.find("\n  " + std::string(name) + " ", at);
        ASSERT_NE(found, std::string::npos) << name;
        // The next search starts behind this entry. A name listed before its predecessor is then
        // not found, which is how the loop checks the order as well as the presence.
        at = found + 1;
    }
    EXPECT_EQ(bare.text.find("\n  help "), std::string::npos);
    EXPECT_TRUE(bare.text.ends_with("Options:\n  -h, --help  Print help\n"));

    // The same page is a help request with -h or --help, and `--` alone is still "nothing".
    EXPECT_EQ(parse({"-h"}).kind, Kind::Help);
    EXPECT_EQ(parse({"-h"}).text, bare.text);
    EXPECT_EQ(parse({"--help"}).text, bare.text);
    EXPECT_EQ(parse({"--"}).kind, Kind::Usage);
    EXPECT_EQ(parse({"--"}).text, bare.text);

    // The same rule one level down: the page for `seed` lists its own subcommands, and its usage
    // line carries the full path.
    auto seed = parse({"seed"});
    EXPECT_EQ(seed.kind, Kind::Usage);
    EXPECT_EQ(seed.text,
              "Build a local cloud-init / kickstart seed ISO\n\n"
              "Usage: vorna seed <COMMAND>\n\n"
              "Commands:\n"
              "  cidata  Build a NoCloud (CIDATA) seed ISO from cloud-config user-data\n"
              "  oemdrv  Build an Anaconda (OEMDRV) seed ISO from a kickstart file\n\n"
              "Options:\n"
              "  -h, --help  Print help\n");
    EXPECT_EQ(parse({"seed", "--help"}).kind, Kind::Help);
    EXPECT_EQ(parse({"seed", "--help"}).text, seed.text);
}

// Compares the two help pages: `-h` gives the one-line description, `--help` the long text where a
// command has one. Whole openings are compared where the wrapping of the text matters, and
// fragments elsewhere.
TEST(Grammar, ShortAndLongHelp) {
    auto short_ssh = parse({"ssh", "-h"});
    auto long_ssh = parse({"ssh", "--help"});
    EXPECT_EQ(short_ssh.kind, Kind::Help);
    EXPECT_EQ(long_ssh.kind, Kind::Help);
    EXPECT_TRUE(short_ssh.text.starts_with("Open an SSH session to a desktop via the VornaVDI bastion\n\nUsage: "));
    // The example lines belong to the long text only, so the short page must not have them.
    EXPECT_EQ(short_ssh.text.find("vorna ssh box-test"), std::string::npos);
    // The spaces are part of the check: they show that the descriptions line up in a column, and
    // that an option without a short name is indented past the place where one would stand.
    EXPECT_NE(short_ssh.text.find("      --timeout <TIMEOUT>    Seconds to wait for the desktop to start [default: 120]\n"),
              std::string::npos)
        << short_ssh.text;
    // Each page points to the other only when they differ. `stop` has no long text, so its help
    // line below says just "Print help".
    EXPECT_NE(short_ssh.text.find("Print help (see more with '--help')"), std::string::npos);
    EXPECT_TRUE(long_ssh.text.starts_with(
        "Open an SSH session to a desktop via the VornaVDI bastion.\n\n"
        "With a trailing command the session is non-interactive: stdin, stdout and\n"
        "the exit code belong to the command, and everything this CLI has to say\n"
        "goes to stderr. That is what makes the bastion scriptable.\n\n"
        "    vorna ssh box-test -- uname -a\n"
        "    tar czf - src | vorna ssh box-test -- 'tar xzf - -C /home/user'\n\n"
        "Usage: vorna ssh [OPTIONS] <NAME> [COMMAND]...\n"))
        << long_ssh.text;
    EXPECT_NE(long_ssh.text.find("Print help (see a summary with '-h')"), std::string::npos);

    // Without a long about, --help shows the one-line about like -h does.
    auto stop = parse({"stop", "--help"});
    EXPECT_EQ(stop.text, parse({"stop", "-h"}).text);
    EXPECT_TRUE(stop.text.starts_with("Stop a running desktop\n\nUsage: vorna stop [OPTIONS] <NAME>\n"));
    EXPECT_NE(stop.text.find("  -h, --help               Print help\n"), std::string::npos) << stop.text;

    // Checks that example lines inside a long text keep their indentation and the blank lines
    // around them, and are not wrapped into the paragraph.
    EXPECT_NE(parse({"build", "--help"}).text.find("promote.\n\n    vorna build ubuntu.yaml\n\nDownloads"),
              std::string::npos);
    EXPECT_NE(parse({"exec", "--help"}).text.find("\n    vorna exec win -- 'Get-ChildItem C:\\work'\n"
                                                  "    vorna exec box-test -- 'uname -a && id'\n\nUsage:"),
              std::string::npos);
    // The domain is read from the settings, as the help text must follow the configured value. A
    // fixed domain here would fail wherever another one is set.
    EXPECT_NE(parse({"login", "--help"})
                  .text.find("The @" + vorna::settings::email_domain() + " suffix is added automatically."),
              std::string::npos);
    EXPECT_NE(parse({"job", "--help"}).text.find("its appearance is what \"done\" means."), std::string::npos);

    // The short line has no full stop at its end, while the long text opens with the same sentence
    // closed by one and then adds a paragraph.
    auto create_short = parse({"api-key", "create", "-h"}).text;
    auto create_long = parse({"api-key", "create", "--help"}).text;
    EXPECT_TRUE(create_short.starts_with("Generate a key and print it to stdout, once. Needs the advanced role\n\n"));
    EXPECT_TRUE(create_long.starts_with(
        "Generate a key and print it to stdout, once. Needs the advanced role.\n\n"
        "It replaces the account's current key, so an active one is only replaced with --replace.\n\nUsage: "));

    // Defaults are shown as texts in their shortest form.
    EXPECT_NE(parse({"up", "-h"}).text.find("[default: 300]"), std::string::npos);
    // 1800 and 30 are floating-point defaults, yet they are shown as whole numbers without ".0".
    auto job = parse({"job", "-h"}).text;
    EXPECT_NE(job.find("Seconds to wait for the result [default: 1800]"), std::string::npos) << job;
    EXPECT_NE(job.find("Seconds between checks [default: 30]"), std::string::npos);
    EXPECT_NE(parse({"import", "-h"}).text.find("[default: virtio] [possible values: virtio, sata]"),
              std::string::npos);
}

TEST(Grammar, HelpIsAnsweredWhereItStands) {
    // -h before a missing required argument still shows help; inside a trailing command it is a word.
    EXPECT_EQ(parse({"stop", "-h"}).kind, Kind::Help);
    // `-w` is read first and then `h` from the same word, so help is found inside a group of short
    // flags too.
    EXPECT_EQ(parse({"stop", "-wh"}).kind, Kind::Help);
    EXPECT_EQ(parse({"template", "promote", "--help"}).kind, Kind::Help);
    EXPECT_TRUE(parse({"template", "promote", "--help"}).text.starts_with(
        "Promote a stopped desktop into a reusable VornaVDI template\n\nUsage: vorna template promote "));
    // An error met before -h wins.
    EXPECT_EQ(parse({"stop", "--bogus", "-h"}).kind, Kind::Usage);
}

// Fills Matches by hand to reach the checks the record readers make themselves. Their messages
// differ from the parser's: a missing argument is named by its field, such as `timeout` or
// `user_data`, and not by the form shown in the help.
TEST(Grammar, ReaderGuards) {
    using namespace vorna::cli::grammar;
    Matches empty;
    auto none = commands::from_arg_matches(empty);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, UsageError::Kind::MissingSubcommand);
    EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");

    Matches bogus;
    // The name is checked again when the record is chosen, so a subcommand the tree knows but the
    // reader does not would give this error and no record.
    bogus.set_subcommand("bogus", Matches{});
    auto unknown = commands::from_arg_matches(bogus);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "the subcommand 'bogus' wasn't recognized");

    // The first missing field in record order is named.
    Matches ssh;
    // Only the name is present. The reader does not fall back to the default of 120 for the
    // timeout: a value with a default has to be in the Matches already, or it counts as missing.
    ssh.add("name", std::string("web1"));
    auto missing = from_arg_matches<SshArgs>(ssh);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, UsageError::Kind::MissingRequiredArgument);
    EXPECT_EQ(missing.error().message, "the following required argument was not provided: timeout");

    Matches seed;
    // The error of the inner record comes out through the outer reader unchanged. Both user_data
    // and output are missing here, and the first of them is the one named.
    seed.set_subcommand("cidata", Matches{});
    EXPECT_EQ(from_arg_matches<SeedArgs>(seed).error().message,
              "the following required argument was not provided: user_data");
    Matches seed_none;
    EXPECT_EQ(from_arg_matches<SeedArgs>(seed_none).error().message,
              "a subcommand is required but one was not provided");

    // An error from a reader can be rendered like one from the parser: it gets the same "error: "
    // start, the usage line of the given command and the closing pointer to `--help`.
    EXPECT_EQ(render_usage_error(Cli::command_tree(), none.error()),
              "error: a subcommand is required but one was not provided\n\n"
              "Usage: vorna <COMMAND>\n\n"
              "For more information, try '--help'.\n");
}

TEST(Grammar, DefaultsAreTheMemberInitialisersInShortestForm) {
    // command is the path of subcommands from the root, option the long name without its dashes,
    // and text the default exactly as the help page shows it.
    struct Row {
        Strings command;
        std::string option;
        std::string text;
    };
    const std::vector<Row> defaults = {
        {{"up"}, "timeout", "300"},
        {{"restart"}, "timeout", "300"},
        {{"job"}, "timeout", "1800"},
        {{"job"}, "poll", "30"},
        {{"ssh"}, "timeout", "120"},
        {{"start"}, "timeout", "120"},
        {{"start"}, "book-minutes", "60"},
        {{"stop"}, "timeout", "120"},
        {{"import"}, "disk-gb", "40"},
        {{"import"}, "memory-gb", "4"},
        {{"import"}, "vcpus", "2"},
        {{"import"}, "timeout", "3600"},
        {{"import"}, "bus", "virtio"},
        {{"media", "add"}, "timeout", "1800"},
        {{"build"}, "install-timeout", "3600"},
        {{"view"}, "auto-resize", "auto"},
        {{"api-key", "create"}, "days", "30"},
    };
    // Several threads build the tree at once; each sees the same complete texts.
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes only to its own element of seen, and seen is not resized while they run,
    // so no lock is needed and the captured reference stays valid. The defaults are only read.
    for (auto& s : seen)
        threads.emplace_back([&s, &defaults] {
            // Each thread asks for the tree itself, after it has started, so that the calls can
            // overlap. A tree made before the threads would not test this.
            const auto root = Cli::command_tree();
            for (const auto& row : defaults) {
                const vorna::cli::grammar::Command* cmd = &root;
                // Goes down one level per word: {"media", "add"} looks up `media` in the root and
                // then `add` in it. Once a word is not found the pointer stays null for the rest.
                for (const auto& word : row.command) cmd = cmd ? cmd->find_subcommand(word) : nullptr;
                // A text is stored even when the command or the option is not found. Without it
                // the later entries would move up by one and be compared with the wrong rows.
                std::string text = "<none>";
                for (const auto& a : cmd ? cmd->args() : std::vector<vorna::cli::grammar::Arg>{})
                    if (a.long_name == row.option && a.default_value) text = *a.default_value;
                s.push_back(text);
            }
        });
    // The results are read only after all threads have ended. The comparisons run on the main
    // thread, so their failures carry the trace set in the loop below.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        SCOPED_TRACE(joined(defaults[i].command) + " --" + defaults[i].option);
        for (const auto& s : seen) EXPECT_EQ(s[i], defaults[i].text);
    }
    // The records read without those options carry the same values.
    auto job = parse({"job", "w", "s", "-r", "r", "-o", "o"});
    // Connects the shown defaults with the values really used: the tree says "30", "40" and
    // "virtio", and a line without these options must give the same in its record.
    ASSERT_TRUE(job.cli) << job.text;
    EXPECT_EQ(std::get<JobArgs>(job.cli->command).poll, 30);
    auto imported = parse({"import", "w", "--image", "u"});
    ASSERT_TRUE(imported.cli) << imported.text;
    EXPECT_EQ(std::get<ImportArgs>(imported.cli->command).disk_gb, 40);
    EXPECT_EQ(std::get<ImportArgs>(imported.cli->command).bus, "virtio");
}

// Complete command lines are parsed at the same time, from the tree to the filled record, where
// the test above only reads the tree.
TEST(Grammar, ParsingFromSeveralThreads) {
    std::vector<std::thread> threads;
    // The size is fixed before the threads start, and each writes one double of its own, so there
    // is no shared write. The elements begin at 0 and a failed parse stores -1; neither can pass
    // for the expected 1800.
    std::vector<double> timeouts(4);
    for (std::size_t i = 0; i < timeouts.size(); ++i)
        threads.emplace_back([i, &timeouts] {
            auto out = parse({"job", "w", "s", "-r", "r", "-o", "o"});
            timeouts[i] = out.cli ? std::get<JobArgs>(out.cli->command).timeout : -1;
        });
    for (auto& t : threads) t.join();
    for (double t : timeouts) EXPECT_EQ(t, 1800);
}

// The measure of likeness between two words, on a scale from 0 to 1. It compares case by case, so
// "LIST" and "list" share no letter and score 0; this fits the refused table, where `LIST` gets no
// tip but `lis` does.
TEST(Grammar, JaroSimilarity) {
    using vorna::cli::grammar::jaro;
    EXPECT_DOUBLE_EQ(jaro("list", "list"), 1.0);
    EXPECT_DOUBLE_EQ(jaro("LIST", "list"), 0.0);
    // All 6 letters match and the swapped T and H count as one transposition: (6/6 + 6/6 + 5/6) /
    // 3 = 0.944.
    EXPECT_NEAR(jaro("MARTHA", "MARHTA"), 0.944, 0.001);
    // 3 letters match, in order: (3/3 + 3/4 + 3/3) / 3 = 0.9167. The missing letter lowers only
    // the share of the longer word.
    EXPECT_NEAR(jaro("lis", "list"), 0.9167, 0.001);
    EXPECT_DOUBLE_EQ(jaro("", "x"), 0.0);
}

// The name is made from the record, so options and values leave no trace in it: `media add n --url
// u` is just "media add". A parent without a subcommand gives its own name, so `vpn` and `vpn
// status` differ here even though both ask for the status.
TEST(Grammar, CommandDisplayNames) {
    const std::vector<std::pair<Strings, std::string>> cases = {
        {{"list"}, "list"},
        {{"template"}, "template"},
        {{"template", "create"}, "template create"},
        {{"media", "add", "n", "--url", "u"}, "media add"},
        {{"seed", "oemdrv", "--kickstart", "k", "-o", "o"}, "seed oemdrv"},
        {{"vpn"}, "vpn"},
        {{"vpn", "status"}, "vpn status"},
        {{"api-key", "revoke"}, "api-key revoke"},
    };
    for (const auto& [args, name] : cases) {
        auto out = parse(args);
        ASSERT_TRUE(out.cli) << out.text;
        EXPECT_EQ(command_display_name(out.cli->command), name);
    }
}

// Deferred subcommands: each counts the times it is made.
int made_a = 0, made_b = 0;
// The builder calls are chained on a temporary command, and std::move hands its contents to the
// return value before that temporary ends. The counter goes up on each call, which lets the test
// see when and how often the command is made.
vorna::cli::grammar::Command make_a() {
    ++made_a;
    using namespace vorna::cli::grammar;
    return std::move(Command("a").about("The a command").arg(Arg::flag("loud").long_("loud")));
}
vorna::cli::grammar::Command make_b() {
    ++made_b;
    return std::move(vorna::cli::grammar::Command("b").about("The b command"));
}

TEST(Grammar, ACommandLineMakesOnlyTheSubcommandItNames) {
    using namespace vorna::cli::grammar;
    // The counters are globals, so they are reset here; otherwise a repeated run in the same
    // process would start from the counts of the one before.
    made_a = made_b = 0;
    Command root("tool");
    root.subcommand(Command::deferred("a", make_a)).subcommand(Command::deferred("b", make_b));
    const std::vector<std::string> words = {"a", "--loud"};
    // Calls the parser of the grammar directly with a tree of its own. The helper at the top of
    // the file would use the real command tree, and would also put the program name in front,
    // which is not wanted here.
    auto m = vorna::cli::grammar::parse(root, words);
    ASSERT_TRUE(m) << m.error().text;
    auto sub = m->take_subcommand();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->first, "a");
    EXPECT_EQ(take_optional<bool>(sub->second, "loud"), true);
    // Naming `a` makes `a` once and leaves `b` unmade. Making all of them for each command line
    // would give (1, 1) here.
    EXPECT_EQ(std::pair(made_a, made_b), std::pair(1, 0));
    // A misspelt name is refused by the names alone.
    const std::vector<std::string> misspelt = {"c"};
    EXPECT_FALSE(vorna::cli::grammar::parse(root, misspelt));
    EXPECT_EQ(made_b, 0);
    // The help page lists every subcommand with its text, making each once.
    const std::string help = render_help(root, "tool", false);
    EXPECT_NE(help.find("The b command"), std::string::npos) << help;
    // Rendering a second time must not make anything again. `a` was already made by the parse and
    // `b` by the first page, so the made commands are kept in root and both counts stay at 1.
    render_help(root, "tool", false);
    EXPECT_EQ(std::pair(made_a, made_b), std::pair(1, 1));
    // Changing a deferred command makes it first, and keeps what it was made with.
    Command b = Command::deferred("b", make_b);
    // This is a new deferred command, separate from the one in root, so make_b runs for it as
    // well. If the argument were added without making the command first, the description checked
    // below would be missing, or the argument lost when the command was made later.
    b.arg(Arg::flag("quiet").long_("quiet"));
    EXPECT_EQ(b.about_text(), "The b command");
    EXPECT_NE(b.find_arg("quiet"), nullptr);
}
