// The platform client's reading of answers: one client operation run against a
// transport that plays back the answers of the input. No request leaves the
// process and no wait really sleeps.
//
// Input: the operation's name on the first line, then answers, each a line
// "STATUS CONTENT-TYPE" ("NET" for a transport failure) followed by the body up to
// a line "----". The last answer is given again to any further request, up to a
// bound, after which the transport fails.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "vornavdi/client.hpp"
#include "vornavdi/waits.hpp"

namespace {

using namespace vorna;
using namespace std::chrono_literals;

// When network_failure is set, send() never looks at response, though read_answers still fills in
// its content type and body.
struct Answer {
    bool network_failure = false;
    http::TransportResponse response;
};

// Takes all that is left of the input and refuses nothing: an odd head line still makes an answer,
// so the fuzzer's changes seldom waste an input. With nothing after the operation's name the list
// is empty, and the transport then refuses even the first request.
std::vector<Answer> read_answers(fuzz::Input& in) {
    std::vector<Answer> answers;
    while (!in.empty()) {
        Answer a;
        const std::string_view head = in.line();
        const auto blank = head.find(' ');
        // Without a blank, find gives npos and substr takes the whole line, so a bare "204" is a
        // status with the content type left at its default.
        const std::string_view status = head.substr(0, blank);
        if (status == "NET") {
            a.network_failure = true;
        } else {
            // At most three characters are read, so the value stays within 999 and fits the 16-bit
            // status. Other characters are skipped, not refused: "2x4" gives 24, "2004" gives 200
            // and an empty line gives 0.
            unsigned value = 0;
            for (char c : status.substr(0, 3))
                if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned>(c - '0');
            a.response.status = static_cast<std::uint16_t>(value);
        }
        // Only the first blank divides the head, so a type with parameters, such as
        // "application/json; charset=utf-8", is kept whole.
        if (blank != std::string_view::npos) a.response.content_type = std::string(head.substr(blank + 1));
        std::string body;
        while (!in.empty()) {
            const std::string_view line = in.line();
            // Only these four characters exactly end a body; with a carriage return after them the
            // line belongs to the body. Input that runs out ends the last body just as well.
            if (line == "----") break;
            body.append(line);
            // line() took the line feed away, so it is put back here. The last line gets one even
            // where the input had none: "{}" becomes "{}\n".
            body.push_back('\n');
        }
        a.response.body = std::move(body);
        answers.push_back(std::move(a));
    }
    return answers;
}

class PlaybackTransport final : public http::HttpTransport {
public:
    explicit PlaybackTransport(std::vector<Answer> answers) : answers_(std::move(answers)) {}

    // The method, headers and timeout are ignored: answers go out by the order of the requests
    // alone, whatever is asked for.
    std::expected<http::TransportResponse, std::string> send(std::string_view, const std::string& url,
                                                             const std::vector<http::Header>&, const Json* body,
                                                             std::optional<std::chrono::milliseconds>) override {
        // The slash after the host is part of the check: without it, a longer host name that
        // merely begins the same way would pass.
        FUZZ_CHECK(url.starts_with("https://vornavdi.example/"));
        if (body != nullptr) (void)body->dump();  // every request body must be writable
        // The empty test also protects the next line, where size() - 1 would wrap round for an
        // empty list.
        if (answers_.empty() || sent_ >= kMaxRequests) return std::unexpected(std::string("connection refused"));
        // With two answers, the requests get indexes 0, 1, 1, 1 and so on.
        const Answer& a = answers_[std::min(sent_, answers_.size() - 1)];
        // Counted before the failure test, so a "NET" answer uses up its place and the next
        // request moves on to the answer after it.
        ++sent_;
        if (a.network_failure) return std::unexpected(std::string("connection reset"));
        return a.response;
    }

private:
    // Since the last answer repeats, an operation that keeps asking while it sees that answer
    // would otherwise have no end. The 25th request is refused.
    static constexpr std::size_t kMaxRequests = 24;
    std::vector<Answer> answers_;
    std::size_t sent_ = 0;
};

// Time passes only by the waits' own sleeps.
class StillClock final : public vornavdi::WaitClock {
public:
    time_point now() override { return now_; }
    // Moving the time on by the span asked for lets a wait that measures its limit on this clock
    // reach it at once in real time.
    void sleep(std::chrono::nanoseconds span) override { now_ += std::chrono::duration_cast<time_point::duration>(span); }

private:
    time_point now_{};
};

// An error's message is composed from the answer: write it as users would see it.
template <class T>
void see(const Result<T>& r) {
    // fmt() runs for its own sake and the text is dropped; a successful result is not looked into.
    if (!r) (void)r.error().fmt();
}

using Operation = std::function<void(const vornavdi::ApiClient&)>;

const std::map<std::string, Operation, std::less<>>& operations() {
    using vornavdi::ApiClient;
    // Built on the first call and shared by all later inputs; the entries capture nothing, so they
    // carry no state from one run to the next. The keys are the names inputs start with, so after
    // a renaming, inputs with the old name return without testing anything. std::less<> lets
    // find() take the input's string_view without a copy.
    static const std::map<std::string, Operation, std::less<>> ops = {
        {"request", [](const ApiClient& c) { see(c.request("GET", "/api/v4/items")); }},
        {"get_desktops", [](const ApiClient& c) { see(c.get_desktops()); }},
        {"get_desktops_named", [](const ApiClient& c) { see(c.get_desktops(std::string("lab one"))); }},
        {"start_desktop", [](const ApiClient& c) { see(c.start_desktop("d1")); }},
        {"stop_desktop", [](const ApiClient& c) { see(c.stop_desktop("d1", true)); }},
        {"delete_desktop", [](const ApiClient& c) { see(c.delete_desktop("d1")); }},
        {"delete_desktop_permanent", [](const ApiClient& c) { see(c.delete_desktop_permanent("d1")); }},
        {"get_domain_info", [](const ApiClient& c) { see(c.get_domain_info("d1")); }},
        {"get_template_details", [](const ApiClient& c) { see(c.get_template_details("t1")); }},
        {"get_template_hardware",
         [](const ApiClient& c) {
             // Two different template ids, so the operation has more than one template to deal
             // with.
             std::vector<Desktop> desktops(2);
             desktops[0].template_id = "t1";
             desktops[1].template_id = "t2";
             c.get_template_hardware(desktops);
         }},
        {"get_templates", [](const ApiClient& c) { see(c.get_templates()); }},
        {"get_templates_category", [](const ApiClient& c) { see(c.get_templates(std::string("cat"))); }},
        {"promote_to_template",
         [](const ApiClient& c) { see(c.promote_to_template("d1", "tpl", std::string("about"), true)); }},
        {"delete_template", [](const ApiClient& c) { see(c.delete_template("t1")); }},
        {"get_media", [](const ApiClient& c) { see(c.get_media()); }},
        {"find_media_by_name", [](const ApiClient& c) { see(c.find_media_by_name("Disc")); }},
        {"add_media_from_url",
         [](const ApiClient& c) { see(c.add_media_from_url("disc", "https://img.example/a.iso", std::nullopt)); }},
        {"delete_media", [](const ApiClient& c) { see(c.delete_media("m1")); }},
        {"get_media_installs", [](const ApiClient& c) { see(c.get_media_installs()); }},
        {"get_ready_storage", [](const ApiClient& c) { see(c.get_ready_storage()); }},
        {"wait_desktop", [](const ApiClient& c) { see(c.wait_desktop("d1", "Started", 30, 3)); }},
        {"wait_for_media_downloaded",
         [](const ApiClient& c) { see(c.wait_for_media_downloaded("m1", [](const Media&) {}, 30, 5)); }},
        {"create_desktop_from_media",
         [](const ApiClient& c) {
             vornavdi::FromMediaRequest r;
             r.name = "new";
             r.media_id = "m1";
             r.seed_media_id = "m2";
             r.xml_id = "ubuntu24.04";
             r.vcpus = 2;
             r.memory_mb = 4096;
             r.disk_gb = 40;
             r.disk_bus = "virtio";
             see(c.create_desktop_from_media(r));
         }},
        {"update_desktop_config",
         [](const ApiClient& c) { see(c.update_desktop_config("d1", Json{{"hardware", {{"vcpus", 2}}}})); }},
        {"detach_media_from_desktop", [](const ApiClient& c) { see(c.detach_media_from_desktop("d1")); }},
        {"update_desktop_reservables",
         [](const ApiClient& c) { see(c.update_desktop_reservables("d1", std::vector<std::string>{"g1"})); }},
        {"create_desktop", [](const ApiClient& c) { see(c.create_desktop("t1", "new", std::nullopt)); }},
        {"get_bastion", [](const ApiClient& c) { see(c.get_bastion("d1")); }},
        {"set_bastion", [](const ApiClient& c) { see(c.set_bastion("d1", true, 22, std::nullopt, false)); }},
        {"add_ssh_key", [](const ApiClient& c) { see(c.add_ssh_key("d1", "ssh-ed25519 AAAA key")); }},
        {"get_spice_file", [](const ApiClient& c) { see(c.get_spice_file("d1")); }},
        {"get_vpn_config", [](const ApiClient& c) { see(c.get_vpn_config()); }},
        {"book_desktop_at",
         [](const ApiClient& c) {
             // The start is a constant, not taken from the present time, so a replayed input makes
             // the same call.
             see(c.book_desktop_at("d1", std::chrono::seconds(3600), DateTime{std::chrono::seconds(1767189900)}));
         }},
        {"generate_api_key", [](const ApiClient& c) { see(c.generate_api_key(60)); }},
        {"get_api_key_status", [](const ApiClient& c) { see(c.get_api_key_status()); }},
        {"expire_api_key", [](const ApiClient& c) { see(c.expire_api_key()); }},
    };
    return ops;
}

}  // namespace

// The name has to be taken off the input before read_answers consumes the rest. Client, transport
// and clock are made anew for each input, so the count of requests starts from zero and a failure
// can be repeated from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const auto& ops = operations();
    const auto op = ops.find(in.line());
    if (op == ops.end()) return 0;
    // The expiry is the latest DateTime there is, so the session does not run out during a run.
    // The base address has no slash at its end, while send() expects one right after the host.
    auto client = vornavdi::ApiClient::from_parts(Session{"token", "user", DateTime::max()},
                                                  "https://vornavdi.example",
                                                  std::make_unique<PlaybackTransport>(read_answers(in)));
    // Set before the operation starts, so that its waits already run on the still clock.
    client.set_wait_clock(std::make_shared<StillClock>());
    op->second(client);
    return 0;
}
