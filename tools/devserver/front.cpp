/*
 * Runs three local listeners over one Backend, FaultBook and RequestLog: a TLS "direct" API, a TLS
 * CDN-style front that takes sealed requests at /v1/e and serves pages and downloads, and a
 * plain-HTTP admin API. Each API request is logged first, then looked up in the fault book. A
 * matching fault can drop the connection, stall it, replace the answer, or shape the body so it
 * stalls or breaks part way. Bodies go out through httplib content providers fed by BodySource
 * callbacks, which is where body faults and range offsets take effect. Listener lets a "refuse"
 * fault close a port and reopen the same number, and start() connects the fault book's refuse
 * callback to those listeners only after all three are open.
 */
#include "front.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "catalog.h"
#include "sealed.h"

namespace nolvara::devserver {

namespace {

using httplib::ContentReader;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

// Ceiling for JSON request bodies and sealed envelopes read into memory (1 MiB). A larger one gets
// 413 on the direct route and a plain 400 "bad envelope" on the sealed route.
constexpr size_t kJsonBodyLimit = 1 << 20;
// Largest "bytes" a speed download may ask for (1 GiB); anything above, below zero or unparsable
// is answered 400.
constexpr std::int64_t kSpeedLimit = 1LL << 30;
// Length of the speed pattern and the most bytes one provider call hands to the sink.
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kBinaryType = "application/octet-stream";

// Data from clients may hold bytes that are not UTF-8; they are shown replaced, never thrown.
std::string dump(const Json& json, int indent = -1) {
    // Indent -1 gives compact one-line JSON for wire bodies and logs; the admin answers pass 2 for
    // readable output.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// httplib files the peer's and our own address among the headers; they were never sent.
bool pseudoHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Copies every header except the four pseudo ones, so the log and the backend see only what the
// client actually sent.
HeaderList headersOf(const Request& req) {
    HeaderList out;
    for (const auto& [name, value] : req.headers) {
        if (!pseudoHeader(name))
            out.emplace_back(name, value);
    }
    return out;
}

// Takes what follows "Bearer ", with the scheme matched regardless of case. For example, "bearer
// abc" yields "abc". A missing header, another scheme, or a value of seven characters or fewer
// (the bare scheme) yields no token.
std::optional<std::string> bearer(const HeaderList& headers) {
    auto value = findHeader(headers, "authorization");
    if (!value || value->size() <= 7 || !equalsIgnoreCase(value->substr(0, 7), "Bearer "))
        return std::nullopt;
    return value->substr(7);
}

// For example, 403 with "Forbidden" gives the title and heading "403 Forbidden".
std::string htmlPage(int status, const std::string& title) {
    return "<!DOCTYPE html>\n<html><head><title>" + std::to_string(status) + " " + title +
           "</title></head>\n<body><h1>" + std::to_string(status) + " " + title +
           "</h1><hr><p>edge</p></body></html>\n";
}

// Reason phrases for the HTML pages; any status not listed, such as 418, is shown as "Error".
std::string reasonOf(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Error";
    }
}

// JSON cut off in the middle, as a broken proxy or a crashed server would leave it.
constexpr const char* kMalformedJson =
    R"({"version": "7f3a", "nodes": [{"id": "de-fra-1", "host": )";

// A response as bytes on the wire.
struct RawResponse {
    int status = 200;
    HeaderList headers;
    // Left empty when there is no body; setBody substitutes application/octet-stream for an empty
    // type.
    std::string contentType;
    std::string body;
};

// Headers are copied as they are. A response without json becomes an empty body with no content
// type.
RawResponse toRaw(const ApiResponse& response) {
    RawResponse raw;
    raw.status = response.status;
    raw.headers = response.headers;
    if (response.json) {
        raw.contentType = kJsonType;
        raw.body = dump(*response.json);
    }
    return raw;
}

// The answer that a status or unauthorized fault puts in place of the real one.
ApiResponse faultAnswer(const Fault& fault) {
    // Always 401 with error "unauthorized", whatever status, body or error the fault also carries.
    if (fault.kind == "unauthorized")
        return errorResponse(401, "unauthorized");
    ApiResponse answer;
    answer.status = fault.status.value_or(500);
    if (fault.body) {
        // Parses without throwing. A body that is valid JSON is sent as that value; any other text
        // becomes a JSON string, so oops goes out as "oops". The direct route sends status bodies
        // verbatim before reaching here, so this mainly shapes the sealed reply.
        Json parsed = Json::parse(*fault.body, nullptr, false);
        answer.json = parsed.is_discarded() ? Json(*fault.body) : parsed;
    } else if (fault.error) {
        // Without a message, serverMessage supplies the text for that error code.
        answer.json = Json{{"error", *fault.error},
                           {"message", fault.message.value_or(serverMessage(*fault.error))}};
    }
    // With neither body nor error the answer has no json, which toRaw turns into an empty body.
    return answer;
}

// Builds the plain-wire answer for a replacing fault on the direct route and for the CDN front's
// own answers. The html and cdn-error kinds share the page and differ only in default status, 502
// against 403.
RawResponse directFaultAnswer(const Fault& fault) {
    if (fault.kind == "html" || fault.kind == "cdn-error") {
        int status = fault.status.value_or(fault.kind == "html" ? 502 : 403);
        return RawResponse{status, {}, kHtmlType, htmlPage(status, reasonOf(status))};
    }
    // The truncated JSON goes out under a JSON type with status 200 by default, so only parsing
    // reveals the damage.
    if (fault.kind == "malformed")
        return RawResponse{fault.status.value_or(200), {}, kJsonType, kMalformedJson};
    // A status fault with a body is sent byte for byte under its contentType (JSON by default),
    // instead of being reparsed as faultAnswer would do.
    if (fault.kind == "status" && fault.body) {
        return RawResponse{
            fault.status.value_or(500), {}, fault.contentType.value_or(kJsonType), *fault.body};
    }
    return toRaw(faultAnswer(fault));
}

void dropConnection(const Request& req) {
    // Closing the socket under the server ends the exchange without a byte of answer; what the
    // server then tries to write fails quietly.
    if (req.ssl) {
        // Acts only when the request came over TLS, taking the socket from the SSL object; a
        // result of -1 means there is no socket and nothing is shut.
        int fd = SSL_get_fd(req.ssl);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

// Produces body bytes on demand: fills `buffer` with up to `n` bytes from `offset` and returns
// how many it wrote (0: nothing more to give).
using BodySource = std::function<size_t(size_t offset, char* buffer, size_t n)>;

// The text lives in a shared_ptr, so every copy of the returned function reads one string. An
// offset at or past the end returns 0, which setBody's provider treats as the end of the body.
BodySource stringSource(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    return [shared](size_t offset, char* buffer, size_t n) -> size_t {
        if (offset >= shared->size())
            return 0;
        size_t count = std::min(n, shared->size() - offset);
        std::memcpy(buffer, shared->data() + offset, count);
        return count;
    };
}

const std::string& speedPattern() {
    // Built once on first use, through thread-safe static initialisation: randomBytes is called
    // 4096 at a time until there are at least kChunk bytes, then the result is cut to exactly
    // kChunk.
    static const std::string pattern = [] {
        std::string bytes;
        while (bytes.size() < kChunk)
            bytes += randomBytes(4096);
        return bytes.substr(0, kChunk);
    }();
    return pattern;
}

struct Shaping {
    // This flag selects the kind: drop-body ends the response at the cut, while stall-body waits
    // at the cut and then sends the rest.
    bool drop = false;  // drop-body; otherwise stall-body
    // Bytes of the served part sent before the cut; when unset, half of the served length is used.
    std::optional<std::int64_t> after;
    // Passed unchanged to FaultBook::stall when the cut is reached.
    std::optional<double> seconds;
};

// Only stall-body and drop-body shape a body. Any other kind, or no fault at all, gives nullopt,
// and the body goes out whole.
std::optional<Shaping> shapingOf(const std::optional<Fault>& fault) {
    if (!fault || (fault->kind != "stall-body" && fault->kind != "drop-body"))
        return std::nullopt;
    return Shaping{fault->kind == "drop-body", fault->after, fault->seconds};
}

}  // namespace

// One listener on 127.0.0.1 that can stop accepting (the "refuse" fault) and start again on
// the same port.
class Listener final {
public:
    using Make = std::function<std::unique_ptr<httplib::Server>()>;

    // make_ runs on every open and reopen, so each run uses a freshly built server with its
    // handlers registered.
    Listener(std::string name, Make make) : name_(std::move(name)), make_(std::move(make)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Retires under the lock. The detached thread started by retire keeps the server alive until
    // its accept thread has returned.
    ~Listener() {
        std::lock_guard lock(mutex_);
        retire();
    }

    // Port 0 lets the system pick a free port, for example 54321, which is returned. Any other
    // port must bind exactly. Both an invalid server (for example, certificate files that fail to
    // load) and a failed bind throw. The bound number is kept so reopen can bind it again.
    int open(int port) {
        std::lock_guard lock(mutex_);
        auto server = make_();
        if (!server->is_valid())
            throw std::runtime_error(name_ + ": cannot set up the listener (certificate?)");
        int bound = port;
        if (port == 0) {
            bound = server->bind_to_any_port("127.0.0.1");
        } else if (!server->bind_to_port("127.0.0.1", port)) {
            bound = -1;
        }
        // bind_to_any_port reports failure with a negative value, and a failed exact bind is
        // mapped to -1, so both cases reach the throw.
        if (bound <= 0)
            throw std::runtime_error(name_ +
                                     ": cannot listen on 127.0.0.1:" + std::to_string(port));
        port_ = bound;
        run(std::move(server));
        return bound;
    }

    // Does nothing when the listener is already closed, because retire returns early without a
    // server.
    void close() {
        std::lock_guard lock(mutex_);
        retire();
    }

    // Does nothing while a server is running. After close, it binds a new server to the remembered
    // port. A failure leaves the route closed and is only printed on stderr; nothing is thrown.
    void reopen() {
        std::lock_guard lock(mutex_);
        if (server_)
            return;
        auto server = make_();
        if (!server->is_valid() || !server->bind_to_port("127.0.0.1", port_)) {
            std::fprintf(stderr, "devserver: %s: cannot listen again on port %d\n", name_.c_str(),
                         port_);
            return;
        }
        run(std::move(server));
    }

    [[nodiscard]] int port() const { return port_; }

private:
    // server_ owns the server while the accept thread uses a raw pointer to it. This holds because
    // retire hands both to one thread that joins before it destroys the server.
    void run(std::unique_ptr<httplib::Server> server) {
        httplib::Server* raw = server.get();
        server_ = std::move(server);
        thread_ = std::thread([raw] { raw->listen_after_bind(); });
        // stop() is ignored until the accept loop runs, so do not hand out a half-started one.
        for (int i = 0; i < 2000 && !raw->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The order matters: stop() ends the accept loop, then the join waits for listen_after_bind to
    // return, and only after that is the server destroyed. This keeps the server from being
    // destroyed while its accept thread still uses it.
    void retire() {
        if (!server_)
            return;
        server_->stop();
        // Connections still open finish on their own; wait for them off this thread.
        std::thread([server = std::move(server_), thread = std::move(thread_)]() mutable {
            thread.join();
            server.reset();
        }).detach();
        server_.reset();
    }

    std::string name_;
    Make make_;
    // Serialises open, close, reopen and the destructor, which are called from start and from the
    // refuse callback running on request threads.
    std::mutex mutex_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    // 0 until open succeeds; kept across close so reopen uses the same number.
    int port_ = 0;
};

// Holds references only: the KeyMaterial, Backend, FaultBook and RequestLog passed to Front must
// outlive it.
struct Front::Impl {
    Impl(const KeyMaterial& k, Backend& b, FaultBook& f, RequestLog& l, bool v)
        : keys(k), backend(b), faults(f), log(l), verbose(v) {}

    const KeyMaterial& keys;
    Backend& backend;
    FaultBook& faults;
    RequestLog& log;
    bool verbose;
    std::unique_ptr<Listener> direct;
    std::unique_ptr<Listener> cdn;
    std::unique_ptr<Listener> admin;
    // Keeps verbose lines from concurrent requests from interleaving on stderr.
    std::mutex noteMutex;

    // ---- common ----------------------------------------------------------------------------

    std::unique_ptr<httplib::Server> tlsServer() {
        // Certificate and key are loaded from the paths in KeyMaterial. A load failure shows up as
        // is_valid() being false, which Listener::open turns into an exception.
        auto server =
            std::make_unique<httplib::SSLServer>(keys.certPath.c_str(), keys.keyPath.c_str());
        tune(*server);
        return server;
    }

    void tune(httplib::Server& server) {
        // Stalled answers each hold a worker; leave room for the requests around them.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(5);
        server.set_read_timeout(30);
        server.set_write_timeout(30);
        // Any exception that escapes a handler becomes a 500 JSON "internal" answer instead of a
        // broken connection.
        server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(
                dump(Json{{"error", "internal"}, {"message", serverMessage("internal")}}),
                kJsonType);
        });
    }

    // Status 0 in these lines marks a request that was dropped without an answer.
    void note(Route route, const std::string& method, const std::string& path, int status) {
        if (!verbose)
            return;
        std::lock_guard lock(noteMutex);
        std::fprintf(stderr, "%s %s %s -> %d\n", routeName(route), method.c_str(), path.c_str(),
                     status);
    }

    Json logEntry(Route route, const std::string& method, const std::string& path,
                  const HeaderList& headers, const std::string& body, std::int64_t bodySize) {
        // The body is trimmed to RequestLog::kBodyLimit while body_size keeps the full count. For
        // example, a 10 MiB speed upload is logged with an empty body and body_size 10485760.
        return Json{{"route", routeName(route)},
                    {"method", method},
                    {"path", path},
                    {"headers", headersJson(headers)},
                    {"body", body.substr(0, RequestLog::kBodyLimit)},
                    {"body_size", bodySize}};
    }

    // Reads a request body of at most `limit` bytes; false when it is larger or broken.
    static bool readBody(const ContentReader& reader, std::string& body, size_t limit) {
        bool fits = true;
        bool complete = reader([&](const char* data, size_t length) {
            // Refuses the first chunk that would take the total past the limit, ending the read.
            // The bytes appended so far stay in body.
            if (body.size() + length > limit) {
                fits = false;
                return false;
            }
            body.append(data, length);
            return true;
        });
        // fits tells an oversize body from a read that failed on its own; either way the result is
        // false.
        return fits && complete;
    }

    // `base`: the first offset the provider will be asked for (the start of a served range);
    // a stall or drop point counts from there.
    void setBody(Response& res, size_t length, const std::string& contentType, BodySource source,
                 std::optional<Shaping> shaping, size_t base = 0) {
        // With no shaping and nothing to send, only "Content-Length: 0" is set and no provider is
        // installed.
        if (!shaping) {
            if (length == 0) {
                // Without a length an HTTP/1.1 client would read to the end of the connection.
                if (res.status != 204 && res.status != 304)
                    res.set_header("Content-Length", "0");
                return;
            }
        }
        struct State {
            size_t cut;
            bool fired = false;
        };
        auto state = std::make_shared<State>();
        // The bytes from base to the end; a base past the length gives 0.
        const size_t served = length - std::min(base, length);
        // Example: a 1000-byte file from offset 600 with no "after" has served = 400 and cut = 600
        // + 200 = 800. With after = 5000, the value is clamped to 400, giving cut = 1000, the end.
        // Without shaping, cut is the largest size_t and is never reached.
        state->cut =
            shaping ? base + static_cast<size_t>(std::min<std::int64_t>(
                                 shaping->after.value_or(static_cast<std::int64_t>(served / 2)),
                                 static_cast<std::int64_t>(served)))
                    : std::numeric_limits<size_t>::max();
        // The provider captures the fault book directly, not this Impl.
        FaultBook* book = &faults;
        res.set_content_provider(
            length, contentType.empty() ? kBinaryType : contentType,
            [state, shaping, source, book](size_t offset, size_t length, DataSink& sink) {
                // The first call at or past the cut fires once. For drop-body it returns false,
                // which tells httplib the provider failed and ends the write. For stall-body it
                // blocks this worker in stall and then goes on sending from the cut.
                if (shaping && !state->fired && offset >= state->cut) {
                    state->fired = true;
                    if (shaping->drop)
                        return false;
                    book->stall(shaping->seconds);
                }
                size_t n = std::min(length, kChunk);
                // Before the cut, each read is trimmed to end exactly there. For example, with cut
                // 500, a call at offset 0 reads 500 bytes, and the next call, at 500, fires.
                if (shaping && !state->fired && offset < state->cut)
                    n = std::min(n, state->cut - offset);
                std::string buffer(n, '\0');
                size_t got = source(offset, buffer.data(), n);
                // A source that yields nothing, such as a file shorter than its stated length,
                // ends the response.
                if (got == 0)
                    return false;
                // False when the client has gone away, which stops further provider calls.
                return sink.write(buffer.data(), got);
            });
    }

    void writeRaw(Response& res, const RawResponse& raw, std::optional<Shaping> shaping) {
        // The status is set before setBody, which checks for 204 and 304 when deciding on
        // "Content-Length: 0".
        res.status = raw.status;
        for (const auto& [name, value] : raw.headers)
            res.set_header(name, value);
        setBody(res, raw.body.size(), raw.contentType, stringSource(raw.body), shaping);
    }

    // ---- installer downloads (both HTTPS listeners) -----------------------------------------

    void serveDownload(const Request& req, Response& res, Route route, const std::string& name,
                       std::optional<Shaping> shaping, bool ignoreRange) {
        // An unknown installer name gets the backend-style 404 JSON, even on the CDN route, and
        // that body is still shaped by a body fault.
        auto path = backend.installerPath(name);
        if (!path) {
            writeRaw(res, toRaw(errorResponse(404, "not_found")), shaping);
            return;
        }
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(*path, ec));
        if (ec) {
            writeRaw(res, toRaw(errorResponse(404, "not_found")), shaping);
            return;
        }
        std::int64_t first = 0;
        int status = 200;
        std::string range = req.get_header_value("Range");
        // With the range dropped, the answer is 200 with the whole file from offset 0 and no
        // Content-Range.
        if (ignoreRange) {
            // httplib would cut the answer to the range on its own; the request object is ours to
            // change (handlers get it const only by convention), and a server that ignores
            // ranges is exactly what this fault plays.
            const_cast<Request&>(req).ranges.clear();
        } else if (!range.empty()) {
            // One "bytes=FIRST-[LAST]" range, which is all a resuming download asks for.
            std::optional<std::int64_t> from, to;
            // "bytes=100-" gives 100 up to size - 1, and "bytes=100-199" gives 100 to 199. A list
            // such as "bytes=0-1,5-6" contains a comma, leaves from unset and ends in 416.
            if (range.rfind("bytes=", 0) == 0) {
                std::string spec = range.substr(6);
                size_t dash = spec.find('-');
                if (dash != std::string::npos && spec.find(',') == std::string::npos) {
                    from = parseInt(spec.substr(0, dash));
                    to = dash + 1 < spec.size() ? parseInt(spec.substr(dash + 1))
                                                : std::optional<std::int64_t>(size - 1);
                }
            }
            if (!from || !to || *from < 0 || *to < *from || *from >= size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                setBody(res, 0, "", stringSource(""), std::nullopt);
                note(route, req.method, req.target, res.status);
                return;
            }
            // httplib itself cuts a provider's content to the requested range: it adds
            // "content-range" and asks the provider for the range's offsets only.
            first = *from;
            // first becomes the base of setBody, so a body stall or drop point counts from the
            // range start rather than from the file start.
            status = 206;
        }
        res.status = status;
        res.set_header("Accept-Ranges", "bytes");
        // One stream per response, shared by every copy of the provider. Each read seeks to the
        // requested offset, so the order of calls does not matter.
        auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
        BodySource source = [file](size_t offset, char* buffer, size_t n) -> size_t {
            // A short read at the end of the file sets eof and fail bits, which would make the
            // following seekg fail unless they are cleared first.
            file->clear();
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer, static_cast<std::streamsize>(n));
            // gcount is smaller than n near the end of the file, and 0 past it, which ends the
            // body.
            return static_cast<size_t>(std::max<std::streamsize>(file->gcount(), 0));
        };
        setBody(res, static_cast<size_t>(size), kBinaryType, source, shaping,
                static_cast<size_t>(first));
        note(route, req.method, req.target, res.status);
    }

    // ---- direct listener ---------------------------------------------------------------------

    void setupDirect(httplib::Server& server) {
        // Every path is caught. POST, PUT and PATCH get the ContentReader, so serveDirect streams
        // their bodies itself; the other methods arrive with req.body already filled.
        auto plain = [this](const Request& req, Response& res) { serveDirect(req, res, nullptr); };
        auto withBody = [this](const Request& req, Response& res, const ContentReader& reader) {
            serveDirect(req, res, &reader);
        };
        server.Get(".*", plain);
        server.Delete(".*", plain);
        server.Options(".*", plain);
        server.Post(".*", withBody);
        server.Put(".*", withBody);
        server.Patch(".*", withBody);
    }

    // The order is fixed: read the body, log, check for refusal, reject an oversize body, take a
    // fault, apply it, then serve. Every request is therefore logged, even one that is then
    // dropped.
    void serveDirect(const Request& req, Response& res, const ContentReader* reader) {
        const Target target = splitTarget(req.target);
        const HeaderList headers = headersOf(req);
        // Only a POST to /v1/speed counts as an upload; its bytes are counted but not kept.
        const bool upload = req.method == "POST" && target.path == "/v1/speed";
        std::string body = req.body;
        std::int64_t bodySize = static_cast<std::int64_t>(body.size());
        bool bodyOk = true;
        if (reader && upload) {
            // The upload measurement: count the bytes, keep none of them.
            bodySize = 0;
            bodyOk = (*reader)([&](const char*, size_t length) {
                bodySize += static_cast<std::int64_t>(length);
                return true;
            });
        } else if (reader) {
            bodyOk = readBody(*reader, body, kJsonBodyLimit);
            bodySize = static_cast<std::int64_t>(body.size());
        }
        log.add(logEntry(Route::direct, req.method, req.target, headers, body, bodySize));
        // A request that is still served while the route is marked refused, for example on a
        // connection opened earlier, is logged and then dropped.
        if (faults.refused(Route::direct)) {
            dropConnection(req);
            return;
        }
        if (!bodyOk) {
            // The rest of the body is still on the connection: it cannot carry another request.
            RawResponse raw = toRaw(errorResponse(413, "bad_request", "Слишком большой запрос"));
            // Closing the connection stops the unread remainder of the body from being parsed as a
            // next request.
            raw.headers.emplace_back("Connection", "close");
            writeRaw(res, raw, std::nullopt);
            return;
        }

        // "/downloads/" is 11 characters, so substr(11) below turns "/downloads/setup.exe" into
        // "setup.exe".
        const bool download = target.path.rfind("/downloads/", 0) == 0;
        // take marks the fault as used here, before its kind is known to matter for this request.
        auto fault =
            faults.take(FaultContext{Route::direct, download ? Stage::download : Stage::api,
                                     req.method, target.path, bearer(headers)});
        if (fault && fault->kind == "drop") {
            note(Route::direct, req.method, req.target, 0);
            dropConnection(req);
            return;
        }
        // A stall-head only delays the request: once the stall ends, the fault is discarded and
        // the normal answer follows.
        if (fault && fault->kind == "stall-head") {
            faults.stall(fault->seconds);
            fault.reset();
        }
        // Replacing kinds are answered at this point. stall-body and drop-body go on as shaping,
        // and ignore-range goes on as a flag for the download.
        if (fault && fault->kind != "stall-body" && fault->kind != "drop-body" &&
            fault->kind != "ignore-range") {
            RawResponse raw = directFaultAnswer(*fault);
            writeRaw(res, raw, std::nullopt);
            note(Route::direct, req.method, req.target, raw.status);
            return;
        }
        const auto shaping = shapingOf(fault);

        if (download) {
            serveDownload(req, res, Route::direct, target.path.substr(11), shaping,
                          fault && fault->kind == "ignore-range");
            return;
        }
        ApiRequest api{Route::direct, req.method, req.target, headers, body};
        // GET /v1/speed streams test bytes, and POST reports the uploaded count. Any other method
        // on that path goes to the backend.
        if (target.path == "/v1/speed" && (req.method == "GET" || upload)) {
            serveSpeed(req, res, api, target, bodySize, shaping);
            return;
        }
        // Everything else goes to the backend, with body faults still shaping the answer.
        RawResponse raw = toRaw(backend.handle(api));
        writeRaw(res, raw, shaping);
        note(Route::direct, req.method, req.target, raw.status);
    }

    void serveSpeed(const Request& req, Response& res, const ApiRequest& api, const Target& target,
                    std::int64_t uploaded, std::optional<Shaping> shaping) {
        // authorize yields either a refusal ApiResponse, which is sent as it stands, or an
        // accepted caller.
        auto who = backend.authorize(api);
        if (auto* refusal = std::get_if<ApiResponse>(&who)) {
            writeRaw(res, toRaw(*refusal), shaping);
            note(Route::direct, req.method, req.target, refusal->status);
            return;
        }
        if (req.method == "POST") {
            // Answers with the count made while reading, for example {"bytes": 5242880} for a 5
            // MiB upload.
            writeRaw(res, toRaw(ApiResponse{200, {}, Json{{"bytes", uploaded}}}), shaping);
            note(Route::direct, req.method, req.target, 200);
            return;
        }
        // For example, ?bytes=1048576 streams 1 MiB of the repeated pattern, and ?bytes=0 gives an
        // empty body with "Content-Length: 0".
        auto bytesText = target.param("bytes");
        auto bytes = bytesText ? parseInt(*bytesText) : std::nullopt;
        if (!bytes || *bytes < 0 || *bytes > kSpeedLimit) {
            writeRaw(res, toRaw(errorResponse(400, "bad_request")), shaping);
            note(Route::direct, req.method, req.target, 400);
            return;
        }
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        const std::string& pattern = speedPattern();
        BodySource source = [&pattern](size_t offset, char* buffer, size_t n) -> size_t {
            // Offsets wrap around the pattern, and a read never crosses its end. For example,
            // offset 70000 starts at 4464 and gives at most 61072 bytes.
            size_t at = offset % pattern.size();
            size_t count = std::min(n, pattern.size() - at);
            std::memcpy(buffer, pattern.data() + at, count);
            return count;
        };
        setBody(res, static_cast<size_t>(*bytes), kBinaryType, source, shaping);
        note(Route::direct, req.method, req.target, 200);
    }

    // ---- CDN listener ------------------------------------------------------------------------

    void setupCdn(httplib::Server& server) {
        // The sealed endpoint is registered before the catch-all POST so that it takes precedence
        // over the 404 page. The CDN front has no PUT, PATCH or OPTIONS handlers.
        server.Post("/v1/e",
                    [this](const Request& req, Response& res, const ContentReader& reader) {
                        serveSealed(req, res, reader);
                    });
        server.Get(".*", [this](const Request& req, Response& res) { serveCdnGet(req, res); });
        auto notFound = [](const Request&, Response& res) {
            res.status = 404;
            res.set_content(htmlPage(404, "Not Found"), kHtmlType);
        };
        server.Post(".*", notFound);
        server.Delete(".*", notFound);
    }

    // Logs each GET with an empty body and no token in the fault context. Non-download paths take
    // faults at the page stage.
    void serveCdnGet(const Request& req, Response& res) {
        const Target target = splitTarget(req.target);
        const HeaderList headers = headersOf(req);
        log.add(logEntry(Route::cdn, req.method, req.target, headers, std::string(), 0));
        if (faults.refused(Route::cdn)) {
            dropConnection(req);
            return;
        }
        const bool download = target.path.rfind("/downloads/", 0) == 0;
        auto fault = faults.take(FaultContext{Route::cdn, download ? Stage::download : Stage::page,
                                              req.method, target.path, std::nullopt});
        if (fault && fault->kind == "drop") {
            dropConnection(req);
            return;
        }
        if (fault && fault->kind == "stall-head") {
            faults.stall(fault->seconds);
            fault.reset();
        }
        if (fault && fault->kind != "stall-body" && fault->kind != "drop-body" &&
            fault->kind != "ignore-range") {
            // On this front every replacing kind is answered in the clear, including a status
            // fault.
            writeRaw(res, directFaultAnswer(*fault), std::nullopt);
            return;
        }
        const auto shaping = shapingOf(fault);
        if (download) {
            serveDownload(req, res, Route::cdn, target.path.substr(11), shaping,
                          fault && fault->kind == "ignore-range");
            return;
        }
        if (target.path == "/pair") {
            writeRaw(res, RawResponse{200, {}, kHtmlType, pairPage()}, shaping);
            return;
        }
        writeRaw(res, RawResponse{404, {}, kHtmlType, htmlPage(404, "Not Found")}, shaping);
    }

    // The script shows the text after '#', percent-decoded and set as text content. For example,
    // /pair#AB%20CD shows "AB CD".
    static std::string pairPage() {
        // The code travels in the fragment and never reaches the server; the page only explains.
        return "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
               "<title>Нолвара ВПН</title></head><body>"
               "<h1>Нолвара ВПН</h1>"
               "<p>Откройте Нолвара ВПН на этом устройстве и введите код со страницы "
               "или отсканируйте QR-код на экране входа.</p>"
               "<p>Open Nolvara VPN on this device and enter the code shown on the other "
               "screen, or scan its QR code on the sign-in screen.</p>"
               "<p><code id=\"code\"></code></p>"
               "<script>document.getElementById('code').textContent = "
               "decodeURIComponent(location.hash.slice(1));</script>"
               "</body></html>\n";
    }

    // Reads the envelope, opens it with the envelope key pair, and parses the inner request. It
    // then logs, takes a fault, asks the backend or the fault for an answer, and seals the reply
    // back to the same sender.
    void serveSealed(const Request& req, Response& res, const ContentReader& reader) {
        const HeaderList outerHeaders = headersOf(req);
        std::string sealed;
        const bool bodyOk = readBody(reader, sealed, kJsonBodyLimit);
        std::string error;
        std::optional<OpenedRequest> opened;
        if (bodyOk)
            opened = openSealedRequest(sealed, keys.envelopePrivate, keys.envelopePublic, error);
        else
            error = "sealed request too large";
        std::optional<InnerRequest> inner;
        if (opened)
            inner = parseInnerRequest(opened->plaintext, error);

        // Details of the outer POST, attached to the log entry of a request that opened properly.
        Json outer = {{"method", req.method},
                      {"path", req.target},
                      {"headers", headersJson(outerHeaders)},
                      {"body_size", sealed.size()}};
        if (!opened) {
            // Nothing can be sealed back to a sender we cannot identify.
            Json entry = logEntry(Route::cdn, req.method, req.target, outerHeaders, std::string(),
                                  static_cast<std::int64_t>(sealed.size()));
            entry["error"] = error;
            log.add(std::move(entry));
            res.status = 400;
            res.set_content("bad envelope\n", "text/plain");
            note(Route::cdn, req.method, req.target, 400);
            return;
        }
        // The envelope opened but its contents did not parse, so a reply can still be sealed. The
        // log keeps the plaintext, and the verbose line shows "?" because there is no inner method
        // or path.
        if (!inner) {
            Json entry = logEntry(Route::cdn, req.method, req.target, outerHeaders, std::string(),
                                  static_cast<std::int64_t>(sealed.size()));
            entry["error"] = error;
            entry["plaintext"] = opened->plaintext;
            log.add(std::move(entry));
            sendSealed(res, *opened, errorResponse(400, "bad_request"), std::nullopt, std::nullopt);
            note(Route::cdn, "?", "?", 400);
            return;
        }

        // The inner body is re-serialised compactly, so the log and the backend see normalised
        // JSON rather than the client's exact bytes.
        const std::string innerBody = inner->body ? dump(*inner->body) : std::string();
        Json entry = logEntry(Route::cdn, inner->method, inner->path, inner->headers, innerBody,
                              static_cast<std::int64_t>(innerBody.size()));
        entry["plaintext"] = opened->plaintext;
        entry["outer"] = std::move(outer);
        log.add(std::move(entry));
        // Checked after logging, as on the other routes, so a refused request still appears in the
        // log.
        if (faults.refused(Route::cdn)) {
            dropConnection(req);
            return;
        }

        const Target target = splitTarget(inner->path);
        // The inner path without its query is what path scopes match on the sealed route.
        auto fault = faults.take(FaultContext{Route::cdn, Stage::api, inner->method, target.path,
                                              bearer(inner->headers)});
        if (fault && fault->kind == "drop") {
            dropConnection(req);
            return;
        }
        if (fault && fault->kind == "stall-head") {
            faults.stall(fault->seconds);
            fault.reset();
        }
        // These two kinds stand for the front answering by itself, so they go out unsealed.
        // malformed, tamper and short-reply take effect inside sendSealed.
        if (fault && (fault->kind == "cdn-error" || fault->kind == "html")) {
            writeRaw(res, directFaultAnswer(*fault), std::nullopt);
            note(Route::cdn, inner->method, inner->path, res.status);
            return;
        }
        ApiRequest api{Route::cdn, inner->method, inner->path, inner->headers, innerBody};
        // Only status and unauthorized replace the backend's answer; body faults shape the sealed
        // bytes afterwards.
        ApiResponse answer = fault && (fault->kind == "status" || fault->kind == "unauthorized")
                                 ? faultAnswer(*fault)
                                 : backend.handle(api);
        sendSealed(res, *opened, answer, fault, shapingOf(fault));
        note(Route::cdn, inner->method, inner->path, answer.status);
    }

    void sendSealed(Response& res, const OpenedRequest& opened, const ApiResponse& answer,
                    const std::optional<Fault>& fault, std::optional<Shaping> shaping) {
        // The inner reply is {"status", "headers", "body"}. A content-type header is added only
        // when a JSON body is present.
        Json headers = Json::object();
        for (const auto& [name, value] : answer.headers)
            headers[name] = value;
        if (answer.json)
            headers["content-type"] = kJsonType;
        Json plain = {{"status", answer.status}, {"headers", std::move(headers)}};
        if (answer.json)
            plain["body"] = *answer.json;
        std::string plaintext = dump(plain);
        // The replacement plaintext is sealed as usual, so only the inner JSON is broken.
        if (fault && fault->kind == "malformed")
            plaintext = std::string(R"({"status": 200, "body": )") + kMalformedJson;

        std::string reply = sealReply(opened, plaintext);
        // The offset defaults to -1, the last byte, and negative values count from the end. For a
        // 100-byte reply, -1 gives 99, -200 is clamped to 0, and 150 is clamped to 99. The lowest
        // bit of that byte is flipped.
        if (fault && fault->kind == "tamper" && !reply.empty()) {
            std::int64_t at = fault->offset.value_or(-1);
            if (at < 0)
                at += static_cast<std::int64_t>(reply.size());
            at = std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(reply.size()) - 1);
            reply[static_cast<size_t>(at)] ^= 0x01;
        }
        // The reply is cut to size bytes (27 by default); a size at or above the reply's length
        // leaves it whole.
        if (fault && fault->kind == "short-reply")
            reply.resize(std::min(reply.size(), static_cast<size_t>(fault->size.value_or(27))));

        // The outer answer is always 200; the real status travels sealed inside it.
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        const size_t length = reply.size();
        setBody(res, length, kBinaryType, stringSource(std::move(reply)), shaping);
    }

    // ---- admin listener ----------------------------------------------------------------------

    static void answer(Response& res, int status, const Json& body) {
        // The admin answers are pretty-printed with a trailing newline.
        res.status = status;
        res.set_content(dump(body, 2) + "\n", kJsonType);
    }

    static void answer(Response& res, const ApiResponse& api) {
        res.status = api.status;
        for (const auto& [name, value] : api.headers)
            res.set_header(name, value);
        res.set_content(api.json ? dump(*api.json, 2) + "\n" : std::string(), kJsonType);
    }

    // On bad JSON it has already written the 400 answer, so callers just return when it gives
    // nullopt.
    static std::optional<Json> jsonBody(const Request& req, Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            answer(res, 400, Json{{"error", "the body is not JSON"}});
            return std::nullopt;
        }
        return body;
    }

    std::string url(const char* scheme, int port) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }

    void setupAdmin(httplib::Server& server) {
        // direct and cdn are set in start before any listener opens, so they exist here. A refused
        // route still reports its remembered port.
        server.Get("/admin/info", [this](const Request&, Response& res) {
            answer(res, 200,
                   Json{{"direct", url("https", direct->port())},
                        {"cdn", url("https", cdn->port())},
                        {"admin", url("http", admin->port())},
                        {"data_dir", backend.dataDir()},
                        {"pin", keys.pin},
                        {"envelope_public_key", toBase64(keys.envelopePublic)},
                        {"update_public_key", toBase64(keys.updatePublic)}});
        });
        server.Post("/admin/faults", [this](const Request& req, Response& res) {
            auto body = jsonBody(req, res);
            if (!body)
                return;
            // Every item is parsed before any is added, so one bad entry in an array adds none of
            // them.
            std::vector<Fault> parsed;
            try {
                if (body->is_array()) {
                    for (const Json& item : *body)
                        parsed.push_back(parseFault(item));
                } else if (body->is_object() && body->contains("spec")) {
                    parsed.push_back(parseFaultSpec(body->value("spec", "")));
                } else {
                    parsed.push_back(parseFault(*body));
                }
            } catch (const FaultError& e) {
                answer(res, 400, Json{{"error", e.what()}});
                return;
            }
            Json ids = Json::array();
            for (Fault& fault : parsed)
                ids.push_back(faults.add(std::move(fault)));
            // ids is always present, and id is added for a single fault. For example, posting two
            // faults might answer {"ids": [3, 4]}.
            Json out = {{"ids", ids}};
            if (ids.size() == 1)
                out["id"] = ids[0];
            answer(res, 200, out);
        });
        server.Get("/admin/faults", [this](const Request&, Response& res) {
            answer(res, 200, Json{{"faults", faults.list()}});
        });
        server.Delete("/admin/faults", [this](const Request&, Response& res) {
            faults.clear();
            answer(res, 200, Json{{"ok", true}});
        });
        server.Delete(R"(/admin/faults/(\d+))", [this](const Request& req, Response& res) {
            // An id too large for int makes std::stoi throw, which the exception handler turns
            // into a 500 "internal" answer.
            bool found = faults.remove(std::stoi(req.matches[1]));
            answer(res, found ? 200 : 404, Json{{"ok", found}});
        });
        server.Get("/admin/requests", [this](const Request& req, Response& res) {
            std::optional<Route> route;
            // Any value other than direct or cdn, including none at all, passes no route to the
            // log.
            std::string wanted = req.get_param_value("route");
            if (wanted == "direct")
                route = Route::direct;
            else if (wanted == "cdn")
                route = Route::cdn;
            answer(res, 200, Json{{"requests", log.list(route)}});
        });
        server.Delete("/admin/requests", [this](const Request&, Response& res) {
            log.clear();
            answer(res, 200, Json{{"ok", true}});
        });
        server.Get("/admin/reports", [this](const Request&, Response& res) {
            answer(res, 200, Json{{"reports", backend.reports()}});
        });
        server.Get("/admin/accounts", [this](const Request&, Response& res) {
            answer(res, 200, Json{{"accounts", backend.accounts()}});
        });
        server.Post("/admin/update", [this](const Request& req, Response& res) {
            if (auto body = jsonBody(req, res))
                answer(res, backend.setUpdateOffer(*body));
        });
        server.Delete("/admin/update", [this](const Request&, Response& res) {
            backend.clearUpdateOffer();
            answer(res, 200, Json{{"ok", true}});
        });
        server.Post("/admin/config", [this](const Request& req, Response& res) {
            if (auto body = jsonBody(req, res))
                answer(res,
                       backend.setConfigTemplate(*body, req.get_param_value("verbatim") == "1"));
        });
        server.Delete("/admin/config", [this](const Request&, Response& res) {
            backend.resetConfigTemplate();
            answer(res, 200, Json{{"ok", true}});
        });
        server.Post("/admin/signin", [this](const Request& req, Response& res) {
            if (auto body = jsonBody(req, res))
                answer(res, backend.adminSignIn(*body));
        });
        server.Post("/admin/reset", [this](const Request&, Response& res) {
            // Clears faults, which also ends any stalls, then the log, then the backend state.
            faults.clear();
            log.clear();
            backend.reset();
            answer(res, 200, Json{{"ok", true}});
        });
    }
};

Front::Front(const KeyMaterial& keys, Backend& backend, FaultBook& faults, RequestLog& log,
             bool verbose)
    : impl_(std::make_unique<Impl>(keys, backend, faults, log, verbose)) {}

// The refuse callback is removed first, so no change can reach the listeners while they are being
// torn down. stopping() then releases stalled requests, and the listeners are retired afterwards
// with Impl.
Front::~Front() {
    impl_->faults.onRefuseChanged({});
    impl_->faults.stopping();
}

// The listeners open in order direct, cdn, admin. If one throws, those already opened keep running
// until Front is destroyed.
void Front::start(int directPort, int cdnPort, int adminPort) {
    Impl* impl = impl_.get();
    impl->direct = std::make_unique<Listener>("direct", [impl] {
        auto server = impl->tlsServer();
        impl->setupDirect(*server);
        return server;
    });
    impl->cdn = std::make_unique<Listener>("cdn", [impl] {
        auto server = impl->tlsServer();
        impl->setupCdn(*server);
        return server;
    });
    impl->admin = std::make_unique<Listener>("admin", [impl] {
        auto server = std::make_unique<httplib::Server>();
        impl->tune(*server);
        impl->setupAdmin(*server);
        return std::unique_ptr<httplib::Server>(std::move(server));
    });
    impl->direct->open(directPort);
    impl->cdn->open(cdnPort);
    impl->admin->open(adminPort);
    // Installed only after all three listeners exist, because the callback dereferences direct and
    // cdn. Requests for the admin route never reach it.
    impl->faults.onRefuseChanged([impl](Route route, bool refused) {
        Listener& listener = route == Route::direct ? *impl->direct : *impl->cdn;
        if (refused)
            listener.close();
        else
            listener.reopen();
    });
    // Faults given at start may already refuse a route.
    if (impl->faults.refused(Route::direct))
        impl->direct->close();
    if (impl->faults.refused(Route::cdn))
        impl->cdn->close();
}

// Valid only after start. The number stays the bound port even while the route is closed by a
// refuse fault.
int Front::directPort() const {
    return impl_->direct->port();
}

int Front::cdnPort() const {
    return impl_->cdn->port();
}

int Front::adminPort() const {
    return impl_->admin->port();
}

}  // namespace nolvara::devserver
