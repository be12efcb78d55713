/*
 * Talks to the XDG desktop portal over sd-bus, on the user bus or a given address. Connection owns
 * the bus and follows which unique name owns the portal service, so only that owner's signals
 * count. It routes each Request.Response signal by object path to a registered Pending, and queues
 * callbacks that process() or waitFor() run once sd-bus dispatch is over. Request makes an
 * asynchronous call whose handle path is predicted from a token and watched before the call goes
 * out, then finishes exactly once. Session and SignalWatch build on the same connection, and the
 * free helpers read and write the a{sv} dictionaries and structure arrays that portals exchange.
 */
#include "portal_client.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace ombrix::wayland::portal
{

namespace
{

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The bus itself: no connection can take its name.
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Prefers the D-Bus error's name and message when one is set; otherwise gives the errno text for
// the absolute value of r, so -ETIMEDOUT and ETIMEDOUT read the same.
std::string describe(int r, const sd_bus_error* error = nullptr)
{
    if (error && sd_bus_error_is_set(error)) {
        return std::string(error->name) +
               (error->message ? std::string(": ") + error->message : std::string());
    }
    return std::strerror(r < 0 ? -r : r);
}

// A timeout shows up either as -ETIMEDOUT from sd-bus or as a NoReply or Timeout error name in the
// reply.
bool isTimeout(int r, const sd_bus_error* error)
{
    return r == -ETIMEDOUT || (error && (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) ||
                                         sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT)));
}

// Negative or sub-microsecond spans also become 1, so a deadline already passed still waits the
// shortest time and never the default.
uint64_t microseconds(std::chrono::nanoseconds span)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    // sd-bus takes 0 as "the default timeout".
    return static_cast<uint64_t>(std::max<long long>(us, 1));
}

// Whether the variant at the reader's place holds `type`; skips it when it does not.
int variantOf(sd_bus_message* m, const char* type)
{
    // Returns 1 with the reader still before the variant, 0 after skipping a variant of another
    // type, or a negative errno.
    char kind = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(m, &kind, &contents);
    if (r < 0) {
        return r;
    }
    if (kind != SD_BUS_TYPE_VARIANT || !contents || std::strcmp(contents, type) != 0) {
        const int skipped = sd_bus_message_skip(m, "v");
        return skipped < 0 ? skipped : 0;
    }
    return 1;
}

// x and y stay untouched when the variant is not a pair of int32, because variantOf skips it and
// returns 0.
int readPoint(sd_bus_message* m, int& x, int& y)
{
    const int r = variantOf(m, "(ii)");
    if (r <= 0) {
        return r;
    }
    return sd_bus_message_read(m, "v", "(ii)", &x, &y);
}

} // namespace

// name_ is the D-Bus error name, or empty for local failures; timedOut_ marks a call that got no
// reply in time.
Error::Error(const std::string& what, std::string name, bool timedOut)
  : std::runtime_error(what)
  , name_(std::move(name))
  , timedOut_(timedOut)
{
}

// Message owns one reference; a moved-from Message holds null, which sd_bus_message_unref accepts.
Message::~Message()
{
    sd_bus_message_unref(m_);
}

Message::Message(Message&& other) noexcept
  : m_(std::exchange(other.m_, nullptr))
{
}

Message& Message::operator=(Message&& other) noexcept
{
    // Self-assignment would otherwise drop the only reference before taking it back.
    if (this != &other) {
        sd_bus_message_unref(m_);
        m_ = std::exchange(other.m_, nullptr);
    }
    return *this;
}

// ---- the connection ----

Connection::Connection(const std::string& address)
{
    // An empty address means the user's session bus; any other address is opened as a bus client
    // and started by hand.
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus_);
    } else {
        r = sd_bus_new(&bus_);
        if (r >= 0) {
            r = sd_bus_set_address(bus_, address.c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(bus_, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(bus_);
        }
    }
    const char* unique = nullptr;
    if (r >= 0) {
        r = sd_bus_get_unique_name(bus_, &unique);
    }
    // A connection without a unique name cannot build request or session paths, so it is closed
    // here and construction fails.
    if (r < 0 || !unique || !*unique) {
        sd_bus_close_unref(bus_);
        throw Error("no session bus: " + describe(r < 0 ? r : -ENOTCONN));
    }
    // Drops the leading ':' of the unique name and turns dots into underscores, as portal handle
    // paths spell the sender: ":1.42" becomes "1_42".
    sender_ = unique + 1;
    std::replace(sender_.begin(), sender_.end(), '.', '_');
}

Connection::~Connection()
{
    // Slots go before the bus; the flush lets Close calls queued by send() leave before the
    // connection shuts.
    sd_bus_slot_unref(responses_);
    sd_bus_slot_unref(ownerChanges_);
    sd_bus_slot_unref(ownerAsked_);
    sd_bus_flush_close_unref(bus_);
}

std::string Connection::token()
{
    // Tokens count up from 1 per connection, so two requests from one connection never share a
    // handle path.
    return "ombrix" + std::to_string(++tokens_);
}

// Must match the path the portal builds from sender and handle_token, since expect() listens there
// before the call is sent.
std::string Connection::requestPath(const std::string& token) const
{
    return std::string(kPath) + "/request/" + sender_ + "/" + token;
}

std::string Connection::sessionPath(const std::string& token) const
{
    return std::string(kPath) + "/session/" + sender_ + "/" + token;
}

int Connection::fd() const
{
    return sd_bus_get_fd(bus_);
}

short Connection::events() const
{
    // A lost connection asks for no events, so a poll loop does not spin on a dead descriptor;
    // negative results also become 0.
    const int events = lost_ ? 0 : sd_bus_get_events(bus_);
    return static_cast<short>(std::max(events, 0));
}

int Connection::timeoutMs() const
{
    // Pending deferred callbacks ask the loop to come straight back and call process().
    if (!deferred_.empty()) {
        return 0;
    }
    uint64_t at = UINT64_MAX;
    if (lost_ || sd_bus_get_timeout(bus_, &at) < 0 || at == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // sd-bus gives its deadline on the monotonic clock in microseconds, so the current time is
    // converted the same way.
    const uint64_t nowUs =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    if (at <= nowUs) {
        return 0;
    }
    // Rounded up: a loop woken a little early would only come back at once.
    return static_cast<int>(std::min<uint64_t>((at - nowUs + 999) / 1000, INT_MAX));
}

// Runs sd-bus dispatch until it reports no more work or fails; a failure marks the connection lost
// and ends the loop. Deferred callbacks run after, outside dispatch.
bool Connection::process()
{
    while (!lost_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            markLost(r);
        } else if (r == 0) {
            break;
        }
    }
    runDeferred();
    return !lost_;
}

// Each turn dispatches and checks done before the deadline, so an answer already queued is found
// even with no time left. Returns false on timeout and throws once the connection is lost.
bool Connection::waitFor(const std::function<bool()>& done, Clock::time_point until)
{
    for (;;) {
        process();
        if (done()) {
            return true;
        }
        if (lost_) {
            throw Error("the session bus connection was lost");
        }
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
            return false;
        }
        const int r = sd_bus_wait(bus_, microseconds(left));
        // A signal interrupting the wait just starts another turn; any other error fails every
        // pending request first, through runDeferred, and then throws.
        if (r < 0 && r != -EINTR) {
            markLost(r);
            runDeferred();
            throw Error("waiting on the session bus: " + describe(r));
        }
    }
}

Message Connection::call(const std::string& path,
                         const char* interface,
                         const char* method,
                         const Append& arguments,
                         std::chrono::milliseconds within)
{
    return callService(kService, path, interface, method, arguments, within);
}

Message Connection::callService(const char* service,
                                const std::string& path,
                                const char* interface,
                                const char* method,
                                const Append& arguments,
                                std::chrono::milliseconds within)
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, service, path.c_str(), interface, method);
    // Owning the call message here releases it on every exit, including the throws below.
    const Message call(m);
    if (r >= 0 && arguments) {
        r = arguments(m);
    }
    if (r < 0) {
        throw Error(std::string(method) + ": " + describe(r));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd_bus_call blocks and dispatches nothing else; the Error keeps the D-Bus error name and
    // whether it was a timeout, and the error is freed before the throw.
    r = sd_bus_call(bus_, m, microseconds(within), &error, &reply);
    if (r < 0) {
        Error failure(std::string(method) + ": " + describe(r, &error),
                      sd_bus_error_is_set(&error) ? error.name : "",
                      isTimeout(r, &error));
        sd_bus_error_free(&error);
        throw failure;
    }
    return Message(reply);
}

uint32_t Connection::property(const char* interface,
                              const char* name,
                              std::chrono::milliseconds within)
{
    return property(kService, kPath, interface, name, within);
}

uint32_t Connection::property(const char* service,
                              const std::string& path,
                              const char* interface,
                              const char* name,
                              std::chrono::milliseconds within)
{
    // Properties.Get answers with a variant; reading it as "u" fails for any other type, which
    // turns into an Error.
    const Message reply = callService(
      service,
      path,
      "org.freedesktop.DBus.Properties",
      "Get",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); },
      within);
    uint32_t value = 0;
    const int r = sd_bus_message_read(reply.get(), "v", "u", &value);
    if (r < 0) {
        throw Error(std::string("the property ") + name + ": " + describe(r));
    }
    return value;
}

// Fire-and-forget: no reply is expected or waited for, and every failure only shows as false, so
// it can run from destructors.
bool Connection::send(const std::string& path, const char* interface, const char* method) noexcept
{
    if (lost_ || path.empty()) {
        return false;
    }
    sd_bus_message* m = nullptr;
    const bool sent =
      sd_bus_message_new_method_call(bus_, &m, kService, path.c_str(), interface, method) >= 0 &&
      sd_bus_message_set_expect_reply(m, 0) >= 0 && sd_bus_send(bus_, m, nullptr) >= 0;
    sd_bus_message_unref(m);
    return sent;
}

void Connection::defer(std::function<void()> callback)
{
    deferred_.push_back(std::move(callback));
}

// Static trampolines for sd-bus; as a nested type they reach Connection's private state through
// the userdata pointer. Each returns 0 so sd-bus goes on dispatching to other handlers.
struct Connection::Dispatch {
    static int responded(sd_bus_message* m, void* data, sd_bus_error* error);
    static int ownerTold(sd_bus_message* m, void* data, sd_bus_error* error);
    static int ownerChanged(sd_bus_message* m, void* data, sd_bus_error* error);
};

int Connection::followPortal()
{
    // Runs once per connection; later calls return at once while the owner match stays installed.
    if (ownerChanges_) {
        return 0;
    }
    // The watch is on the bus before the question: a change after the answer is heard.
    const std::string rule = std::string("type='signal',sender='") + kBus + "',path='" + kBusPath +
                             "',interface='" + kBus + "',member='NameOwnerChanged',arg0='" +
                             kService + "'";
    int r = sd_bus_add_match_async(
      bus_, &ownerChanges_, rule.c_str(), Dispatch::ownerChanged, nullptr, this);
    if (r >= 0) {
        r = sd_bus_call_method_async(bus_,
                                     &ownerAsked_,
                                     kBus,
                                     kBusPath,
                                     kBus,
                                     "GetNameOwner",
                                     Dispatch::ownerTold,
                                     this,
                                     "s",
                                     kService);
    }
    if (r < 0) {
        // Dropping the half-made watch lets a later call try again from the start.
        ownerChanges_ = sd_bus_slot_unref(ownerChanges_);
    }
    return r;
}

// False while the owner is unknown, so portal signals that arrive before GetNameOwner answers, or
// while the name is unowned, are ignored.
bool Connection::fromPortal(sd_bus_message* m) const
{
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !portalOwner_.empty() && portalOwner_ == sender;
}

int Connection::Dispatch::ownerTold(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* self = static_cast<Connection*>(data);
    const char* owner = nullptr;
    // An error: nobody owns the name yet (a portal started on demand takes it later).
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &owner) < 0 ||
        !owner) {
        // An error reply or an unreadable name leaves the owner empty until NameOwnerChanged
        // reports one.
        self->portalOwner_.clear();
    } else {
        self->portalOwner_ = owner;
    }
    return 0;
}

int Connection::Dispatch::ownerChanged(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* self = static_cast<Connection*>(data);
    const char* sender = sd_bus_message_get_sender(m);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* now = nullptr;
    // Only the bus tells who owns a name.
    if (!sender || std::strcmp(sender, kBus) != 0 ||
        sd_bus_message_read(m, "sss", &name, &before, &now) < 0 || !name ||
        std::strcmp(name, kService) != 0) {
        return 0;
    }
    // NameOwnerChanged gives an empty new owner when the name is released, which clears
    // portalOwner_ and blocks further signals until a new owner appears.
    self->portalOwner_ = now ? now : "";
    return 0;
}

int Connection::expect(const std::string& path,
                       const std::weak_ptr<Pending>& request,
                       sd_bus_slot** outside)
{
    // One match on the namespace of our own request paths serves every request; only paths outside
    // it need their own match in *outside.
    const std::string ours = std::string(kPath) + "/request/" + sender_;
    int r = followPortal();
    if (r >= 0 && !responses_) {
        const std::string rule = std::string("type='signal',sender='") + kService +
                                 "',interface='" + kRequestInterface +
                                 "',member='Response',path_namespace='" + ours + "'";
        r = sd_bus_add_match_async(
          bus_, &responses_, rule.c_str(), Dispatch::responded, nullptr, this);
    }
    if (r >= 0 && path.rfind(ours + "/", 0) != 0) {
        r = sd_bus_match_signal_async(bus_,
                                      outside,
                                      kService,
                                      path.c_str(),
                                      kRequestInterface,
                                      "Response",
                                      Dispatch::responded,
                                      nullptr,
                                      this);
    }
    if (r < 0) {
        return r;
    }
    // A second expect on the same path replaces the earlier request's entry.
    expected_[path] = request;
    // An answer that came before its path was known is handed over now and removed from the early
    // list.
    const auto early = std::find_if(
      early_.begin(), early_.end(), [&](const auto& answer) { return answer.first == path; });
    if (early != early_.end()) {
        const Message answer = std::move(early->second);
        early_.erase(early);
        if (const auto pending = request.lock()) {
            pending->answered(answer.get());
        }
    }
    return 0;
}

void Connection::forget(const std::string& path)
{
    expected_.erase(path);
}

int Connection::Dispatch::responded(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* self = static_cast<Connection*>(data);
    const char* path = sd_bus_message_get_path(m);
    // Responses from any name but the current portal owner are dropped, even on our path.
    if (!path || !self->fromPortal(m)) {
        return 0;
    }
    const auto found = self->expected_.find(path);
    if (found != self->expected_.end()) {
        if (const auto pending = found->second.lock()) {
            pending->answered(m);
        }
        return 0;
    }
    // Kept a while for a request that learns its path later; answers to requests given up go
    // out with the oldest.
    constexpr size_t kEarlyAtMost = 16;
    self->early_.emplace_back(path, Message(sd_bus_message_ref(m)));
    if (self->early_.size() > kEarlyAtMost) {
        self->early_.pop_front();
    }
    return 0;
}

void Connection::runDeferred()
{
    // Callbacks may defer more work; each batch is moved out first, and the loop repeats until
    // none is left.
    while (!deferred_.empty()) {
        const std::vector<std::function<void()>> batch = std::move(deferred_);
        // A moved-from vector is valid but unspecified, so it is cleared before reuse.
        deferred_.clear();
        for (const auto& callback : batch) {
            callback();
        }
    }
}

void Connection::markLost(int r)
{
    // Only the first loss reports to requests; later errors change nothing.
    if (lost_) {
        return;
    }
    lost_ = true;
    const std::string why = describe(r);
    // The walk is over a copy, so expected_ may change during the calls without disturbing it.
    const std::map<std::string, std::weak_ptr<Pending>> expected = expected_;
    for (const auto& [path, request] : expected) {
        if (const auto pending = request.lock()) {
            pending->connectionLost(why);
        }
    }
}

// ---- requests ----

sd_bus_message* Response::results() const
{
    // Rewinds the whole message and skips the response code, leaving the reader on the results
    // dictionary; null when there is no message or the rewind fails.
    sd_bus_message* m = message.get();
    if (!m || sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, "u") < 0) {
        return nullptr;
    }
    return m;
}

struct Request::State
  : Connection::Pending
  , std::enable_shared_from_this<State> {
    // Pending is shared with Connection only through weak_ptr, so a Request that is gone is never
    // called back.
    Connection* bus = nullptr;
    std::string method;
    std::string path;
    sd_bus_slot* outside = nullptr; // Response at a path the portal gave outside ours
    sd_bus_slot* reply = nullptr;   // the call's reply
    bool finished = false;
    Response response;
    Done done;

    ~State() override { release(); }

    // Safe to call more than once: forgetting an unknown path does nothing and the slot pointers
    // end up null.
    void release()
    {
        bus->forget(path);
        outside = sd_bus_slot_unref(outside);
        reply = sd_bus_slot_unref(reply);
    }

    // Called from sd-bus's dispatch: the request lets go of the bus, and `done` runs, once that
    // is over.
    void finish()
    {
        // finished is set at once, so a later reply, answer or loss is ignored even before the
        // deferred part runs.
        finished = true;
        bus->defer([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->release();
                // done is copied first, so a callback that closes the request, which clears
                // self->done, does not destroy the function while it runs.
                if (const Done done = self->done) {
                    done(self->response);
                }
            }
        });
    }

    void fail(std::string why)
    {
        // The first outcome wins; a failure after an answer or another failure is dropped.
        if (!finished) {
            response.failure = std::move(why);
            finish();
        }
    }

    void connectionLost(const std::string& why) override
    {
        fail("the session bus connection was lost (" + why + ")");
    }

    void answered(sd_bus_message* m) override
    {
        if (finished) {
            return;
        }
        uint32_t code = 2;
        // The answer is read from the start, whether it came now or sat in the early list and was
        // read before.
        if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read(m, "u", &code) < 0) {
            fail("an answer without a response code");
            return;
        }
        response.code = code;
        response.message = Message(sd_bus_message_ref(m));
        finish();
    }

    // Handles the method's own reply, which carries the request handle; errors in the reply fail
    // the request.
    static int replied(sd_bus_message* m, void* data, sd_bus_error*)
    {
        auto* self = static_cast<State*>(data);
        if (self->finished) {
            return 0;
        }
        if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
            // The D-Bus error is set here, so describe reports its name and message rather than
            // the errno.
            self->fail(describe(-EIO, error));
            return 0;
        }
        const char* handle = nullptr;
        if (sd_bus_message_read(m, "o", &handle) < 0 || !handle) {
            self->fail("no request handle in the reply");
            return 0;
        }
        // Portals older than the predictable paths answer on a path of their own.
        if (self->path != handle) {
            self->bus->forget(self->path);
            self->path = handle;
            // If an answer already arrived on the new path, expect hands it over before returning.
            const int r = self->bus->expect(self->path, self->weak_from_this(), &self->outside);
            if (r < 0) {
                self->fail(describe(r));
            }
        }
        return 0;
    }
};

Request::Request(Connection& bus,
                 const char* interface,
                 const char* method,
                 const Append& arguments,
                 const Append& options,
                 Done done)
  : state_(std::make_shared<State>())
{
    State& s = *state_;
    s.bus = &bus;
    s.method = method;
    s.done = std::move(done);
    const std::string token = bus.token();
    s.path = bus.requestPath(token);
    // The match goes to the bus before the call does, so it is in place before any answer.
    int r = bus.expect(s.path, state_, &s.outside);
    sd_bus_message* m = nullptr;
    if (r >= 0) {
        r = sd_bus_message_new_method_call(bus.bus(), &m, kService, kPath, interface, method);
    }
    const Message call(m);
    if (r >= 0 && arguments) {
        r = arguments(m);
    }
    if (r >= 0) {
        // Options go into one a{sv}: handle_token first, then whatever the options callback adds.
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    }
    if (r >= 0) {
        r = appendText(m, "handle_token", token);
    }
    if (r >= 0 && options) {
        r = options(m);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        // The reply comes back to State::replied with the state as userdata; a timeout of 0 leaves
        // the sd-bus default.
        r = sd_bus_call_async(bus.bus(), &s.reply, m, State::replied, &s, 0);
    }
    if (r < 0) {
        throw Error(std::string(method) + ": " + describe(r));
    }
}

Request::~Request()
{
    close();
}

Response Request::wait(Clock::time_point until)
{
    State& s = *state_;
    // On timeout the request is closed, which asks the portal to drop it, and the Error is marked
    // as a timeout.
    if (!s.bus->waitFor([&s] { return s.finished; }, until)) {
        close();
        throw Error(s.method + ": no answer in time", {}, true);
    }
    if (!s.response.failure.empty()) {
        throw Error(s.method + ": " + s.response.failure);
    }
    // The response is moved out, so a second wait returns whatever the moved-from object holds.
    return std::move(s.response);
}

void Request::close() noexcept
{
    State& s = *state_;
    // An answer that is in but not yet passed on is dropped too: whoever gave up wants none.
    s.done = nullptr;
    if (!s.finished) {
        // A request that cannot be closed goes with our connection: the portal drops what a
        // caller that left had asked for.
        static_cast<void>(s.bus->send(s.path, kRequestInterface, "Close"));
        // Marking it finished with a failure keeps later answers and losses from reviving it.
        s.finished = true;
        s.response.failure = "given up";
    }
    s.release();
}

// True until the request is answered, fails or is closed.
bool Request::pending() const
{
    return !state_->finished;
}

const std::string& Request::path() const
{
    return state_->path;
}

// ---- sessions ----

Session::Session(Connection& bus, std::string path)
  : bus_(&bus)
  , path_(std::move(path))
{
}

Session::~Session()
{
    close();
}

// The source keeps its bus but loses its path, so its destructor sends no Close.
Session::Session(Session&& other) noexcept
  : bus_(other.bus_)
  , path_(std::exchange(other.path_, {}))
{
}

Session& Session::operator=(Session&& other) noexcept
{
    if (this != &other) {
        // The session held before is closed before this one takes over the other's.
        close();
        bus_ = other.bus_;
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

bool Session::adopt(const Response& created)
{
    // Reads session_handle from the results of a CreateSession-style Response; a string or an
    // object path both count. Other keys are skipped.
    sd_bus_message* m = created.results();
    std::string handle;
    if (!m ||
        forEachEntry(m,
                     [&](const std::string& key) {
                         return key == "session_handle" ? readText(m, handle) : skipValue(m);
                     }) < 0 ||
        handle.empty()) {
        // Fails on a message without results, a malformed dictionary, or no non-empty handle, and
        // leaves path_ untouched.
        return false;
    }
    path_ = handle;
    return true;
}

void Session::close() noexcept
{
    // Without a bus or a path there is nothing to close; the path is cleared either way, so
    // closing twice sends Close only once.
    if (bus_ && !path_.empty()) {
        // A session that cannot be closed ends with our connection, as the portal ends a
        // caller's sessions when it leaves.
        static_cast<void>(bus_->send(path_, kSessionInterface, "Close"));
    }
    path_.clear();
}

// ---- signals ----

struct SignalWatch::State : std::enable_shared_from_this<State> {
    Connection* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    Handler handler;

    ~State() { sd_bus_slot_unref(slot); }

    static int received(sd_bus_message* m, void* data, sd_bus_error*)
    {
        auto* self = static_cast<State*>(data);
        // Signals from anyone but the current portal owner are dropped.
        if (!self->bus->fromPortal(m)) {
            return 0;
        }
        // The message is kept alive past dispatch and handed over later from runDeferred; the weak
        // pointer drops it if the watch is gone by then.
        auto held = std::make_shared<Message>(sd_bus_message_ref(m));
        self->bus->defer([weak = self->weak_from_this(), held] {
            if (const auto s = weak.lock();
                s && sd_bus_message_rewind(held->get(), 1) >= 0 && s->handler) {
                s->handler(held->get());
            }
        });
        return 0;
    }
};

SignalWatch::SignalWatch(Connection& bus,
                         const char* interface,
                         const char* member,
                         Handler handler)
  : state_(std::make_shared<State>())
{
    state_->bus = &bus;
    state_->handler = std::move(handler);
    // Following the owner first gives fromPortal something to compare senders with.
    int r = bus.followPortal();
    if (r >= 0) {
        r = sd_bus_match_signal_async(bus.bus(),
                                      &state_->slot,
                                      kService,
                                      kPath,
                                      interface,
                                      member,
                                      State::received,
                                      nullptr,
                                      state_.get());
    }
    if (r < 0) {
        throw Error(std::string("watching ") + member + ": " + describe(r));
    }
}

// Moves keep the same State, whose address is the slot's userdata, so a moved SignalWatch keeps
// receiving.
SignalWatch::~SignalWatch() = default;
SignalWatch::SignalWatch(SignalWatch&& other) noexcept = default;
SignalWatch& SignalWatch::operator=(SignalWatch&& other) noexcept = default;

// ---- values ----

int forEachEntry(sd_bus_message* m, const std::function<int(const std::string& key)>& entry)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) {
        return r;
    }
    // Entering returns 0 once the array is used up, which ends the loop.
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0 || (r = entry(key)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

int skipValue(sd_bus_message* m)
{
    return sd_bus_message_skip(m, "v");
}

// Returns 1 after reading a string or object path, 0 after skipping a variant of any other type,
// or a negative errno.
int readText(sd_bus_message* m, std::string& into)
{
    char kind = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &kind, &contents);
    if (r < 0) {
        return r;
    }
    if (!contents || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
        r = sd_bus_message_skip(m, "v");
        return r < 0 ? r : 0;
    }
    const char* text = nullptr;
    r = sd_bus_message_read(m, "v", contents, &text);
    if (r < 0) {
        return r;
    }
    // A null text from sd-bus reads as an empty string.
    into = text ? text : "";
    return 1;
}

namespace
{

// Walks a variant that holds an array of (<head>a{sv}) structures, `signature` the variant's
// ("a(ua{sv})"): `structure` reads each one's members. A variant of another type is skipped.
int forEachStructure(sd_bus_message* m,
                     const char* signature,
                     const std::function<int()>& structure)
{
    int r = variantOf(m, signature);
    if (r <= 0) {
        return r;
    }
    // Derives the inner signatures from the variant's: "a(ua{sv})" gives the array "(ua{sv})" and
    // the struct members "ua{sv}".
    const std::string array = signature + 1;                       // "(ua{sv})"
    const std::string members = array.substr(1, array.size() - 2); // "ua{sv}"
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature)) < 0 ||
        (r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, array.c_str())) < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, members.c_str())) > 0) {
        if ((r = structure()) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    // Leaves the array and then the variant, so the reader ends past the whole value.
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

} // namespace

// Each stream needs its node id; position and size fill area when they are (ii) variants, and
// other keys are skipped. A stream is kept only when all of its entries parse.
int readStreams(sd_bus_message* m, std::vector<Stream>& into)
{
    return forEachStructure(m, "a(ua{sv})", [&] {
        Stream s;
        int r = sd_bus_message_read(m, "u", &s.node);
        if (r < 0) {
            return r;
        }
        r = forEachEntry(m, [&](const std::string& key) {
            if (key == "position") {
                return readPoint(m, s.area.x, s.area.y);
            }
            if (key == "size") {
                return readPoint(m, s.area.width, s.area.height);
            }
            return skipValue(m);
        });
        if (r >= 0) {
            into.push_back(s);
        }
        return r;
    });
}

// Linear search returning the first match; a missing key and an empty value both give an empty
// string.
std::string Item::text(const std::string& key) const
{
    for (const auto& [name, value] : texts) {
        if (name == key) {
            return value;
        }
    }
    return {};
}

// Keeps each item's id and its string or object-path entries; entries of other types are skipped
// and left out of texts.
int readItems(sd_bus_message* m, std::vector<Item>& into)
{
    return forEachStructure(m, "a(sa{sv})", [&] {
        Item item;
        const char* id = nullptr;
        int r = sd_bus_message_read(m, "s", &id);
        if (r < 0) {
            return r;
        }
        item.id = id ? id : "";
        r = forEachEntry(m, [&](const std::string& key) {
            std::string value;
            const int got = readText(m, value);
            if (got > 0) {
                item.texts.emplace_back(key, value);
            }
            return got;
        });
        if (r >= 0) {
            into.push_back(std::move(item));
        }
        return r;
    });
}

// Each append helper writes one {sv} entry, so it belongs inside an open a{sv} container.
int appendText(sd_bus_message* m, const char* key, const std::string& value)
{
    return sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
}

int appendUint(sd_bus_message* m, const char* key, uint32_t value)
{
    return sd_bus_message_append(m, "{sv}", key, "u", value);
}

int appendBool(sd_bus_message* m, const char* key, bool value)
{
    // Passed as int, since sd-bus reads a boolean from the variadic arguments as int.
    return sd_bus_message_append(m, "{sv}", key, "b", static_cast<int>(value));
}

// Writes a(sa{sv}) from each item's id and texts; after the first failure every later step is
// skipped, and that error is returned.
int appendItems(sd_bus_message* m, const std::vector<Item>& items)
{
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(sa{sv})");
    for (const Item& item : items) {
        if (r >= 0) {
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_append(m, "s", item.id.c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
        }
        for (const auto& [key, value] : item.texts) {
            if (r >= 0) {
                r = appendText(m, key.c_str(), value);
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

// Writes one dictionary entry whose value is a variant holding a(sa{sv}), a nesting the
// single-call append helpers cannot express.
int appendItemsEntry(sd_bus_message* m, const char* key, const std::vector<Item>& items)
{
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) {
        r = sd_bus_message_append(m, "s", key);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "a(sa{sv})");
    }
    if (r >= 0) {
        r = appendItems(m, items);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

} // namespace ombrix::wayland::portal
