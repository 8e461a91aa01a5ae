// An in-memory HttpTransport: answers from a queue, records what was sent.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornavdi/client.hpp"

namespace vorna::test {

struct FakeTransport : vornavdi::HttpTransport {
    struct Call {
        std::string method, url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;  // compact JSON
        std::optional<std::chrono::milliseconds> timeout;
    };
    using Answer = std::expected<vornavdi::TransportResponse, std::string>;

    // Shared with the test, which keeps it after the client takes the transport.
    struct Book {
        std::mutex mu;
        std::vector<Call> calls;
        std::deque<Answer> answers;  // the last one stays
    };
    std::shared_ptr<Book> book = std::make_shared<Book>();

    Answer send(std::string_view method, const std::string& url, const std::vector<vornavdi::Header>& headers,
                const Json* body, std::optional<std::chrono::milliseconds> timeout) override {
        std::lock_guard lock(book->mu);
        Call c{std::string(method), url, {}, std::nullopt, timeout};
        for (const auto& [n, v] : headers) c.headers.emplace_back(std::string(n), v);
        if (body != nullptr) c.body = body->dump();
        book->calls.push_back(std::move(c));
        if (book->answers.empty()) return std::unexpected(std::string("no answer scripted"));
        Answer a = book->answers.front();
        if (book->answers.size() > 1) book->answers.pop_front();
        return a;
    }
};

inline vornavdi::TransportResponse answer(std::uint16_t status, std::string body, std::string content_type = "") {
    return vornavdi::TransportResponse{std::move(content_type), std::move(body), status};
}

// A client over a fake transport; `book` receives the transport's record.
inline vornavdi::ApiClient fake_client(std::shared_ptr<FakeTransport::Book>& book,
                                       std::string base = "https://platform.test") {
    auto t = std::make_unique<FakeTransport>();
    book = t->book;
    return vornavdi::ApiClient::from_parts(Session{"tok-SECRET", "user", {}}, base, std::move(t));
}

}  // namespace vorna::test
