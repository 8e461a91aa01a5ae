// The spinner: a live line redrawn by its own timer thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/ui/terminal.hpp"
#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::ui {

namespace {

using Clock = std::chrono::steady_clock;
// Animates one terminal line from a ticker thread while the caller works. The constructor starts
// it, the thread advances the frame at each tick, and finish() stops the thread and clears the
// line. The caller and the thread share a State guarded by its mutex, and the drawing itself goes
// through the terminal writers.
constexpr auto kTick = std::chrono::milliseconds(80);
constexpr auto kMinRedraw = std::chrono::milliseconds(50);  // at most 20 draws a second

constexpr std::string_view kFrames[] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                        "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

// The longest start of `text` that fits in `limit` columns.
std::string fit_columns(const std::string& text, std::size_t limit) {
    if (display_width(text) <= limit) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        std::int32_t cp;
        std::size_t next = end + util::decode_utf8(text, end, cp);
        // Measures the whole prefix each time and stops before the first character that overflows:
        // with a limit of 5, two double-width characters stay (4 columns) and a third is dropped.
        if (display_width(std::string_view(text).substr(0, next)) > limit) break;
        end = next;
    }
    return text.substr(0, end);
}

}  // namespace

struct Spinner::State {
    std::mutex m;
    std::condition_variable cv;
    std::string message;
    bool running = false;
    bool stop = false;
    Stream stream = Stream::Out;
    std::thread ticker;
    std::size_t frame = 0;
    Clock::time_point last_draw{};

    // Called with `m` held, only while the spinner draws on a terminal.
    void draw() {
        std::string msg = util::printable_text(message);
        unsigned short cols = terminal::columns(stream);
        // Two columns go to the frame and the space, so 80 columns leave 78 for the message. A
        // wrapped line would not be fully erased, as only the current line is cleared. An unknown
        // width (0) leaves the message uncut.
        if (cols > 2) msg = fit_columns(msg, cols - 2u);
        std::string line = Style::green().apply(kFrames[frame]);
        line += ' ';
        line += Style::cyan().apply(msg);
        terminal::draw_live(stream, line);
        last_draw = Clock::now();
    }

    void tick_loop() {
        std::unique_lock lock(m);
        // The wait releases the mutex between ticks, and a stop ends it at once instead of after
        // the rest of the 80 ms.
        while (!cv.wait_for(lock, kTick, [this] { return stop; })) {
            frame = (frame + 1) % std::size(kFrames);
            draw();
        }
    }
};

Spinner::Spinner(std::string message) : state_(std::make_shared<State>()) {
    state_->message = std::move(message);
    start();
}

Spinner::Spinner(Spinner&& other) noexcept = default;

Spinner::~Spinner() {
    // A moved-from spinner has no state left to finish.
    if (state_) finish();
}

void Spinner::start() {
    std::lock_guard lock(state_->m);
    State& s = *state_;
    if (s.running) return;
    s.running = true;
    s.stream = routed();
    // It still counts as running, but without a thread set_message() draws nothing and finish()
    // has no line to clear.
    if (!is_terminal(s.stream)) return;  // a hidden display: nothing is drawn
    s.stop = false;
    s.frame = 0;
    s.draw();
    s.ticker = std::thread([st = state_] { st->tick_loop(); });
}

void Spinner::set_message(std::string message) {
    std::lock_guard lock(state_->m);
    State& s = *state_;
    s.message = std::move(message);
    // A message that comes too soon after a draw is only stored; the next tick shows it.
    if (s.ticker.joinable() && Clock::now() - s.last_draw >= kMinRedraw) s.draw();
}

void Spinner::finish() {
    std::thread ticker;
    Stream stream;
    {
        std::lock_guard lock(state_->m);
        State& s = *state_;
        if (!s.running) return;
        s.running = false;
        s.stop = true;
        // Moved out so that the join happens without the mutex, which the ticker needs in order to
        // wake and leave its loop; joining under the lock would deadlock.
        ticker = std::move(s.ticker);
        stream = s.stream;
    }
    state_->cv.notify_all();
    if (ticker.joinable()) {
        ticker.join();
        // Cleared only after the join, when no further tick can draw the line again.
        terminal::clear_live(stream);
    }
}

bool Spinner::is_running() const {
    std::lock_guard lock(state_->m);
    return state_->running;
}

std::string Spinner::message() const {
    std::lock_guard lock(state_->m);
    return state_->message;
}

}  // namespace vorna::cli::ui
