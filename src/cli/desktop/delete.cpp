// `vorna delete`: to the recycle bin, or for good with --permanent; both after a
// summary and a question unless --yes.
#include <fmt/format.h>

#include "cli/desktop/desktop.hpp"
#include "cli/grammar/options.hpp"
#include "cli/resolve/resolve.hpp"

namespace vorna::cli::desktop {

namespace {

// The flag alone decides which of the two requests is sent for the id. Nothing is printed here;
// delete_ words the failure to suit the flag.
Status send_delete(const vornavdi::ApiClient& c, const std::string& id, bool permanent) {
    return permanent ? c.delete_desktop_permanent(id) : c.delete_desktop(id);
}

// The summary and the question; true when the user agrees. Without a terminal the
// question takes its default, no.
bool confirmed(const Desktop& d, bool permanent) {
    ui::print_line(permanent ? "\n\u26a0 DANGER: You are about to PERMANENTLY DELETE:"
                             : "\n\u26a0 WARNING: You are about to move to the recycle bin:");
    ui::print_line(fmt::format("  Desktop: {}", ui::one_line(d.name)));
    ui::print_line(fmt::format("  ID     : {}", ui::one_line(d.id)));
    ui::print_line(fmt::format("  State  : {}", ui::one_line(d.state)));
    // The permanent case returns from its own, stronger question, so the text about the recycle
    // bin below is shown only for the ordinary deletion.
    if (permanent) {
        ui::print_line("\nThe desktop will be deleted and then purged from the recycle bin.");
        ui::print_line("THIS OPERATION CANNOT BE UNDONE!");
        return ui::confirm("Are you absolutely certain you want to PERMANENTLY DELETE this desktop?", false);
    }
    ui::print_line(
        "\nThis moves the desktop to the recycle bin, where it can still be restored.\nUse --permanent to purge it "
        "as well.");
    return ui::confirm("Do you want to move this desktop to the recycle bin?", false);
}

}  // namespace

// The typed name is resolved against a freshly fetched list, and the deletion then uses the id of
// the desktop found, not the typed text. Failures before the deletion are returned as errors; a
// failed deletion is printed here.
CommandResult delete_(const DeleteArgs& args) {
    auto s = session::open(true);
    if (!s) return s.error();
    auto desktops = s->call(nullptr, [&](const vornavdi::ApiClient& c) { return c.get_desktops(); });
    if (!desktops) return desktops.error();
    // The list is handed over to the resolver and must not be used after this line.
    auto d = resolve::desktop(std::move(*desktops), args.name);
    if (!d) return d.error();

    // With --yes, confirmed() isn't called at all, so the summary is left out along with the
    // question. A refusal counts as a normal end, not a failure.
    if (!args.yes && !confirmed(*d, args.permanent)) {
        ui::print_line(args.permanent ? "Permanent deletion cancelled." : "Deletion cancelled.");
        return Done{};
    }
    auto deleted =
        s->call(nullptr, [&](const vornavdi::ApiClient& c) { return send_delete(c, d->id, args.permanent); });
    if (!deleted) {
        ui::eprint_line(fmt::format("\nFailed to {} desktop: {}", args.permanent ? "permanently delete" : "delete",
                                    deleted.error().fmt()));
        return Exit{1};
    }
    // The name comes from the copy fetched before the deletion, so no further request is needed to
    // report it.
    ui::print_line(fmt::format("\u2713 Desktop '{}' has been {}.", ui::one_line(d->name),
                               args.permanent ? "permanently deleted" : "moved to the recycle bin"));
    return Done{};
}

}  // namespace vorna::cli::desktop

namespace vorna::cli {

using namespace grammar;

std::string DeleteArgs::about() { return "Delete a desktop — move it to the recycle bin, or erase it permanently"; }
std::string DeleteArgs::long_about() { return {}; }

// The two flags are independent: --permanent selects the request and --yes drops the question.
// Given together, they purge the desktop as soon as its name is resolved.
Options<DeleteArgs> DeleteArgs::options() {
    return {
        name_arg(&DeleteArgs::name),
        flag(&DeleteArgs::yes, 'y', "yes").help("Skip the confirmation prompt"),
        flag(&DeleteArgs::permanent, "permanent").help("Skip the trash"),
    };
}

CommandResult DeleteArgs::run() const { return desktop::delete_(*this); }

}  // namespace vorna::cli
