// `vorna start`: its texts and arguments. The body is not part of this build yet.
#include "cli/grammar/records.hpp"

namespace vorna::cli {

using namespace grammar;

std::string StartArgs::about() { return "Start a stopped desktop"; }
std::string StartArgs::long_about() { return {}; }

const std::string& StartArgs::default_timeout() {
    static const std::string text = real_text(120);
    return text;
}

const std::string& StartArgs::default_book_minutes() {
    static const std::string text = std::to_string(60);
    return text;
}

Command StartArgs::augment_args(Command cmd) {
    return std::move(cmd.arg(name_arg())
                         .arg(Arg::flag("wait").short_('w').long_("wait"))
                         .arg(seconds_arg("timeout", "timeout").default_text(default_timeout()))
                         .arg(Arg::flag("book").short_('b').long_("book").help_text(
                             "If a booking is required, create one and retry"))
                         .arg(Arg::option("book_minutes", ValueKind::Integer)
                                  .long_("book-minutes")
                                  .default_text(default_book_minutes())
                                  .help_text("Booking length")));
}

std::expected<StartArgs, UsageError> StartArgs::from_arg_matches(Matches& m) {
    StartArgs a;
    VORNA_TAKE(a.name, text(m, "name"));
    VORNA_TAKE(a.wait, flag(m, "wait"));
    VORNA_TAKE(a.timeout, real(m, "timeout"));
    VORNA_TAKE(a.book, flag(m, "book"));
    VORNA_TAKE(a.book_minutes, integer(m, "book_minutes"));
    return a;
}

}  // namespace vorna::cli
