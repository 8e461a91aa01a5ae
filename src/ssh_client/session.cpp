// One embedded SSH session: connection, host key, authentication, pty and shell,
// then the interactive loop until the remote side closes the channel.
//
// The loop runs on the calling thread: one poll over the connection's socket and
// the input descriptor, woken for the window-size ticker. Channel events reach it
// through libssh's channel callbacks, which only queue them. libssh is driven
// without blocking there: input goes out as the channel's window allows while the
// guest's output keeps being read and written.
#include "ssh_client/ssh_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <utility>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ssh_client/known_hosts.hpp"
#include "ssh_client/terminal.hpp"
#include "util/console.hpp"
#include "util/descriptors.hpp"
#include "util/file_read.hpp"
#include "util/log.hpp"
#include "util/temp_file.hpp"
#include "util/unicode.hpp"

namespace vorna::ssh_client {

void KeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

constexpr std::string_view kLogTarget = "vorna::ssh_client";
// At most one channel packet of input is read at a time.
constexpr std::size_t kInputChunk = 32768;

using Clock = std::chrono::steady_clock;

struct SessionFree {
    void operator()(ssh_session_struct* s) const { ssh_free(s); }
};
struct ChannelFree {
    void operator()(ssh_channel_struct* c) const { ssh_channel_free(c); }
};
struct EventFree {
    void operator()(ssh_event_struct* e) const { ssh_event_free(e); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// The connection's socket, which libssh opens and closes: counted as this
// library's own from the moment it is seen until this goes, which is after the
// session that holds it has been freed (declared before the session).
class SessionSocket {
public:
    SessionSocket() = default;
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;
    ~SessionSocket() { util::forget_own_descriptor(fd_); }

    // The session's socket as libssh gives it now (negative: none yet).
    void see(int fd) {
        if (fd < 0 || fd == fd_) return;
        util::note_own_descriptor(fd);
        // A session holds one socket at a time: an earlier one is closed.
        util::forget_own_descriptor(std::exchange(fd_, fd));
    }

private:
    int fd_ = -1;
};

Error connect_failure(const std::string& host, std::uint16_t port, std::string_view why) {
    return Error::other(fmt::format("ssh connect to {}:{} failed: {}", host, port, why));
}

// --- the connection phase ------------------------------------------------------

// Connects and runs the first key exchange within `timeout`. libssh is driven
// without blocking so that the bound covers the TCP connection, the version
// exchange and the key exchange together.
Status connect_within(ssh_session session, SessionSocket& socket, const std::string& host, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ssh_set_blocking(session, 0);
    for (;;) {
        const int rc = ssh_connect(session);
        socket.see(ssh_get_fd(session));
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN) return fail(connect_failure(host, port, ssh_get_error(session)));
        const auto now = Clock::now();
        if (now >= deadline) return fail(connect_failure(host, port, "timed out"));
        // The socket says when the server answered; the short cap covers the TCP
        // connection still in progress and output libssh has yet to send.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 50));
        pollfd p{ssh_get_fd(session), POLLIN, 0};
        if (p.fd >= 0) {
            ::poll(&p, 1, wait_ms);
        } else {
            ::poll(nullptr, 0, wait_ms);
        }
    }
    ssh_set_blocking(session, 1);
    return {};
}

// Public-key authentication. libssh signs an RSA key with the strongest SHA-2
// hash the server announces in "server-sig-algs"; a server may announce
// rsa-sha2-512 and still accept only rsa-sha2-256, so a refused RSA key is offered
// once more with SHA-256.
Status authenticate(ssh_session session, ssh_key key, const std::string& host, std::uint16_t port) {
    int rc = ssh_userauth_publickey(session, nullptr, key);
    if (rc == SSH_AUTH_DENIED && ssh_key_type(key) == SSH_KEYTYPE_RSA) {
        log::debug(kLogTarget, "RSA key refused; offering it again signed with rsa-sha2-256");
        if (ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "rsa-sha2-256") == SSH_OK)
            rc = ssh_userauth_publickey(session, nullptr, key);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return fail(connect_failure(host, port, ssh_get_error(session)));
    // Refused, or accepted only as a partial success that asks for more methods.
    return fail(Error::other(std::string(AUTH_REJECTED)));
}

// --- the interactive loop ------------------------------------------------------

struct ChannelMessage {
    enum class Kind { Data, Eof, Close, ExitStatus, ExitSignal };
    Kind kind;
    std::string bytes;  // Data: the bytes; ExitSignal: the signal's name
    std::uint32_t status = 0;
};

// The channel's events as libssh's callbacks deliver them, in order.
struct ChannelQueue {
    std::deque<ChannelMessage> messages;
    ssh_channel_callbacks_struct callbacks{};

    ChannelQueue() {
        callbacks.userdata = this;
        callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int,
                                             void* self) -> int {
            // Standard output and standard error alike go to the local output.
            static_cast<ChannelQueue*>(self)->messages.push_back(
                {ChannelMessage::Kind::Data, std::string(static_cast<const char*>(data), len)});
            return static_cast<int>(len);
        };
        callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
            static_cast<ChannelQueue*>(self)->messages.push_back({ChannelMessage::Kind::Eof, {}});
        };
        callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
            static_cast<ChannelQueue*>(self)->messages.push_back({ChannelMessage::Kind::Close, {}});
        };
        callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
            static_cast<ChannelQueue*>(self)->messages.push_back(
                {ChannelMessage::Kind::ExitStatus, {}, static_cast<std::uint32_t>(status)});
        };
        callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int, const char*,
                                                    const char*, void* self) {
            static_cast<ChannelQueue*>(self)->messages.push_back(
                {ChannelMessage::Kind::ExitSignal, signal == nullptr ? std::string() : std::string(signal)});
        };
        ssh_callbacks_init(&callbacks);
    }
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;
};

// The loop's state: the window-size ticker, standard input with the part of it the
// channel has yet to take, and the channel with its queue of events.
struct Pump {
    Pump(ssh_session s, ssh_channel c, ssh_event e, ChannelQueue* q, const SessionOptions& options, TerminalSize size)
        : session(s), channel(c), event(e), queue(q), input_fd(options.input_fd), output_fd(options.output_fd),
          interval(options.resize_poll), last_size(size),
          // A standard input that is not the caller's (closed, or in a host process a
          // descriptor of this library's own on that number) is never read.
          input_ended(options.input_fd <= STDERR_FILENO && !util::caller_descriptor(options.input_fd)) {}

    ssh_session session;
    ssh_channel channel;
    ssh_event event;
    ChannelQueue* queue;
    int input_fd;
    int output_fd;
    std::chrono::milliseconds interval;
    TerminalSize last_size;
    Clock::time_point next_tick = Clock::now();  // the first tick is due at once
    // Input read but not yet sent, from `sent` on. Nothing more is read until it has
    // all gone, so a guest that reads slowly holds back standard input, not memory.
    std::string pending;
    std::size_t sent = 0;
    bool input_ended;          // the end of standard input (or a read error) has been read
    bool sending = true;       // false once the channel takes no more input
};

bool connection_gone(const Pump& p) {
    return ssh_is_connected(p.session) == 0 || ssh_channel_is_closed(p.channel) != 0;
}

bool wants_input(const Pump& p) { return p.sending && !p.input_ended && p.pending.empty(); }

// One read of at most one chunk.
void read_input(Pump& p) {
    char buffer[kInputChunk];
    const ssize_t n = ::read(p.input_fd, buffer, sizeof buffer);
    if (n > 0) {
        p.pending.assign(buffer, static_cast<std::size_t>(n));
        p.sent = 0;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.input_ended = true;
    }
}

// The channel takes no more input: what is left of it is dropped.
void stop_sending(Pump& p) {
    p.sending = false;
    p.pending.clear();
    p.sent = 0;
    if (ssh_channel_is_closed(p.channel) == 0) ssh_channel_send_eof(p.channel);
}

// Sends as much of the pending input as the channel's window allows, never waiting:
// a full window (the guest has yet to read what it was sent) or a write that sent
// nothing leaves the rest for a later pass, once the connection has moved. Only a
// closed channel or a failed connection ends the sending. At the end of the input,
// with everything sent, the channel gets its end of file.
void send_input(Pump& p) {
    while (p.sending && p.sent < p.pending.size()) {
        const std::size_t window = ssh_channel_window_size(p.channel);
        if (window == 0) return;
        const std::size_t size = std::min(p.pending.size() - p.sent, window);
        const int n = ssh_channel_write(p.channel, p.pending.data() + p.sent, static_cast<uint32_t>(size));
        if (n == 0 || n == SSH_AGAIN) return;
        if (n < 0) {
            // Most often the guest has ended, and its exit status is already queued:
            // the loop reads on to the channel's close.
            stop_sending(p);
            return;
        }
        p.sent += static_cast<std::size_t>(n);
    }
    if (p.sent == p.pending.size()) {
        p.pending.clear();
        p.sent = 0;
    }
    if (p.sending && p.input_ended && p.pending.empty()) {
        p.sending = false;
        ssh_channel_send_eof(p.channel);
    }
}

void follow_window_size(Pump& p) {
    const auto now = Clock::now();
    if (now < p.next_tick) return;
    p.next_tick = now + p.interval;
    const auto size = terminal_size(p.output_fd);
    if (size && *size != p.last_size) {
        p.last_size = *size;
        // A failed window change is dropped; the next change tries again.
        ssh_channel_change_pty_size(p.channel, size->cols, size->rows);
    }
}

// Sleeps until the connection has something (or can take what libssh holds for
// it), standard input has something while it is wanted, or the next tick is due.
void wait_for_events(Pump& p) {
    pollfd fds[2];
    nfds_t count = 0;
    const bool write_pending = (ssh_get_poll_flags(p.session) & SSH_WRITE_PENDING) != 0;
    fds[count++] = {ssh_get_fd(p.session), static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0};
    const bool take_input = wants_input(p);
    if (take_input) fds[count++] = {p.input_fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.next_tick - Clock::now());
    const int wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    if (::poll(fds, count, wait_ms) > 0 && take_input && fds[1].revents != 0) read_input(p);
}

void write_output(int fd, std::string_view bytes) {
    // A failed write (the output is gone) is dropped: the session goes on, and a
    // failure on standard output is counted for the command's end.
    (void)util::write_stream(fd, bytes);
}

// Runs until the channel closes or the connection goes. Each pass takes what the
// connection has delivered, writes all of the guest's output, follows the window
// size, sends what input the window allows and then sleeps: neither direction waits
// on the other.
RemoteEnd interactive_loop(Pump& p) {
    RemoteEnd end;
    for (;;) {
        // What the connection has delivered reaches the queue through the callbacks;
        // output libssh holds goes out as the socket takes it.
        ssh_event_dopoll(p.event, 0);
        while (!p.queue->messages.empty()) {
            ChannelMessage message = std::move(p.queue->messages.front());
            p.queue->messages.pop_front();
            switch (message.kind) {
                case ChannelMessage::Kind::Data:
                    write_output(p.output_fd, message.bytes);
                    break;
                case ChannelMessage::Kind::ExitStatus:
                    end.status = message.status;
                    break;
                case ChannelMessage::Kind::ExitSignal:
                    end.signal = std::move(message.bytes);
                    break;
                case ChannelMessage::Kind::Close:
                    return end;
                case ChannelMessage::Kind::Eof:
                    break;
            }
        }
        if (connection_gone(p)) return end;
        follow_window_size(p);
        send_input(p);
        wait_for_events(p);
    }
}

}  // namespace

Result<PrivateKey> load_private_key(const std::string& path) {
    auto load_failure = [&](std::string_view why) {
        return fail(Error::other(fmt::format("load SSH key {}: {}", path, why)));
    };
    auto read = util::read_to_end(path);
    if (!read) return load_failure(util::read_failure(path, read.error()));
    const std::string text = std::move(*read);
    if (text.find('\0') != std::string::npos || !util::valid_utf8(text)) return load_failure("the file is not text");

    // No passphrase is given; libssh asks this callback for one when the key is
    // encrypted, and the refusal tells that case apart from a file that holds no key.
    bool encrypted = false;
    auto no_passphrase = [](const char*, char*, size_t, int, int, void* flag) -> int {
        *static_cast<bool*>(flag) = true;
        return -1;
    };
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, no_passphrase, &encrypted, &key);
    if (encrypted) {
        if (key != nullptr) ssh_key_free(key);
        return fail(Error::other(fmt::format(
            "SSH key {} is passphrase-protected; the embedded client cannot prompt for it. Install OpenSSH or use an "
            "unencrypted key.",
            path)));
    }
    if (rc != SSH_OK || key == nullptr) return load_failure("not a private key the embedded client can read");
    return PrivateKey(key);
}

Result<int> interactive_shell(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& key_path, const SessionOptions& options) {
    auto key = load_private_key(key_path);
    if (!key) return fail(std::move(key.error()));
    return run_session(std::move(*key), host, port, user, options);
}

Result<int> run_session(PrivateKey key, const std::string& host, std::uint16_t port, const std::string& user,
                        const SessionOptions& options) {
    const std::filesystem::path known_hosts =
        options.known_hosts.empty() ? default_known_hosts() : options.known_hosts;
    if (known_hosts.empty())
        return fail(connect_failure(host, port, "no home folder to keep the known-hosts file in"));

    SessionSocket socket;  // outlives the session
    SessionPtr session(ssh_new());
    if (!session) return fail(Error::other("start the embedded SSH client: out of memory"));
    ssh_session s = session.get();
    // Only what is set here counts: no ~/.ssh/config, no default identities.
    bool no = false;
    unsigned int port_value = port;
    const long timeout_s = static_cast<long>(options.connect_timeout.count() / 1000);
    const long timeout_us = static_cast<long>(options.connect_timeout.count() % 1000) * 1000;
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port_value) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_SSH_DIR, known_hosts.parent_path().c_str()) != SSH_OK ||
        // Every later exchange before the shell (authentication, channel, pty,
        // shell) waits at most as long as the connection phase may last.
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &timeout_us) != SSH_OK)
        return fail(connect_failure(host, port, ssh_get_error(s)));

    if (auto connected = connect_within(s, socket, host, port, options.connect_timeout); !connected)
        return fail(std::move(connected.error()));
    const ClientHandler handler(host, port, known_hosts);
    if (auto trusted = handler.check_host_key(s); !trusted)
        return fail(connect_failure(host, port, trusted.error().text()));
    if (auto authenticated = authenticate(s, key.get(), host, port); !authenticated)
        return fail(std::move(authenticated.error()));

    const TerminalSize size = terminal_size(options.output_fd).value_or(TerminalSize{24, 80});
    const std::string term = terminal_type();

    ChannelQueue queue;  // outlives the channel whose callbacks fill it
    ChannelPtr channel(ssh_channel_new(s));
    if (!channel) return fail(connect_failure(host, port, ssh_get_error(s)));
    ssh_set_channel_callbacks(channel.get(), &queue.callbacks);
    if (ssh_channel_open_session(channel.get()) != SSH_OK) return fail(connect_failure(host, port, ssh_get_error(s)));
    if (ssh_channel_request_pty_size(channel.get(), term.c_str(), size.cols, size.rows) != SSH_OK)
        return fail(connect_failure(host, port, ssh_get_error(s)));
    if (ssh_channel_request_shell(channel.get()) != SSH_OK) return fail(connect_failure(host, port, ssh_get_error(s)));

    EventPtr event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK)
        return fail(Error::other("start the embedded SSH client: cannot watch the connection"));

    // Lines printed before the session must not come after its output.
    std::cout.flush();
    std::fflush(stdout);

    RemoteEnd end;
    {
        const auto raw = enter_raw_mode(options.input_fd);
        // The loop never waits inside libssh: writes go out as the socket and the
        // channel's window take them.
        ssh_set_blocking(s, 0);
        Pump pump(s, channel.get(), event.get(), &queue, options, size);
        end = interactive_loop(pump);
        // libssh frees a session's channels when it disconnects: the channel goes first.
        channel.reset();
        ssh_event_remove_session(event.get(), s);
        // Sent without waiting for the server; a connection already gone fails quietly.
        ssh_disconnect(s);
    }  // the terminal's settings come back here, on every way out of the loop
    return exit_code(end);
}

int signal_number(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kSignals[] = {
        {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},  {"KILL", 9},
        {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
    };
    for (const auto& [known, number] : kSignals)
        if (known == name) return number;
    return 0;
}

int exit_code(const RemoteEnd& end) {
    if (end.status) return static_cast<int>(*end.status & 0xFFu);
    if (end.signal) {
        const int number = signal_number(*end.signal);
        return number == 0 ? 255 : 128 + number;
    }
    return 255;
}

bool is_auth_failure(const Error& error) {
    const std::string text = error.fmt();
    return text.find("authentication failed") != std::string::npos ||
           text.find("public key was rejected") != std::string::npos;
}

}  // namespace vorna::ssh_client
