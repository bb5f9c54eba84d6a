// The HTTPS server with a stub route table, for the end-to-end tests of the
// transport and the API frame (TLS, both HTTP versions, routing, bodies,
// limits). The stub handlers answer what they saw, so that a test can check
// what reached them.
//
// Prints "LISTENING <port>" on standard output once it listens, and a line
// "BODY <how> <bytes>" for every streamed body that ended. Logs go to
// standard error. Ends when standard input closes.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "http/runtime.h"
#include "http/server.h"
#include "http/tls.h"
#include "service/messages.h"
#include "service/router.h"

using namespace lumidock;
namespace asio = boost::asio;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const unsigned char* data, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::uint64_t header_number(const Request& r, std::string_view name) {
    const auto v = r.header(name);
    return v ? std::stoull(std::string(*v)) : 0;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, ms);
    co_await t.async_wait(asio::use_awaitable);
}

// Reads the body piece by piece, hashing it. Test headers shape the reader:
// "x-test-hold-ms" waits before the first read, "x-test-delay-ms" after
// every piece, "x-test-answer-after" answers 409 once that many bytes came,
// "x-test-say-start" prints a START line once the handler runs (and with it
// the connection counts as in a request).
asio::awaitable<Answer> stream_body(Request& r) {
    if (header_number(r, "x-test-say-start") > 0) say("START");
    const auto hold = std::chrono::milliseconds(header_number(r, "x-test-hold-ms"));
    const auto delay = std::chrono::milliseconds(header_number(r, "x-test-delay-ms"));
    const std::uint64_t answer_after = header_number(r, "x-test-answer-after");
    if (hold.count() > 0) co_await sleep_for(hold);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::uint64_t bytes = 0;
    std::string how;
    for (;;) {
        const BodyEvent e = co_await r.body->next();
        if (e.kind == BodyEvent::Kind::Data) {
            EVP_DigestUpdate(ctx, e.data.data(), e.data.size());
            bytes += e.data.size();
            if (answer_after > 0 && bytes >= answer_after) {
                how = "answered-early";
                break;
            }
            if (delay.count() > 0) co_await sleep_for(delay);
            continue;
        }
        how = e.kind == BodyEvent::Kind::End ? "end" : e.kind == BodyEvent::Kind::Stalled ? "stalled" : "failed";
        if (e.kind == BodyEvent::Kind::Failed) how += ":" + e.error;
        break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    say("BODY " + how + " " + std::to_string(bytes));

    if (how == "answered-early") co_return std::unexpected(ApiError::offset_mismatch(bytes));
    if (how != "end") {
        Response res = Response::empty(204);
        res.headers.set("upload-offset", std::to_string(bytes));
        co_return res;
    }
    co_return Response::json(201, "{\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + hex(digest, len) + "\"}");
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert_path, key_path;
    std::uint16_t port = 0;
    std::set<std::string> paired;
    ConnectionLimits limits;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        const auto ms = [&] { return std::chrono::milliseconds(std::stoll(value)); };
        if (flag == "--cert") cert_path = value;
        else if (flag == "--key") key_path = value;
        else if (flag == "--port") port = static_cast<std::uint16_t>(std::stoi(value));
        else if (flag == "--paired") paired.insert(value);
        else if (flag == "--handshake-timeout-ms") limits.handshake_timeout = ms();
        else if (flag == "--header-timeout-ms") limits.header_timeout = ms();
        else if (flag == "--stall-timeout-ms") limits.body_stall_timeout = ms();
        else if (flag == "--close-timeout-ms") limits.close_timeout = ms();
        else if (flag == "--max-connections") limits.max_connections = std::stoul(value);
        else if (flag == "--max-connections-per-peer") limits.max_connections_per_peer = std::stoul(value);
        else if (flag == "--max-streams") limits.http2_max_concurrent_streams = static_cast<std::uint32_t>(std::stoul(value));
        else if (flag == "--stream-window") limits.http2_stream_window = std::stoi(value);
        else if (flag == "--connection-window") limits.http2_connection_window = std::stoi(value);
        else {
            std::cerr << "unknown flag " << flag << "\n";
            return 2;
        }
    }

    auto logger = spdlog::stderr_color_mt("frame");
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::set_default_logger(logger);

    auto tls = tls_server_config(read_file(cert_path), read_file(key_path));
    if (!tls) {
        std::cerr << "tls: " << tls.error() << "\n";
        return 1;
    }

    auto router = std::make_shared<Router>([paired](const Request& r) -> std::optional<ApiError> {
        if (paired.contains(r.fingerprint.value)) return std::nullopt;
        return ApiError::not_paired();
    });
    router->add(
        "/pair", http::verb::post,
        [](Request& r) -> asio::awaitable<Answer> {
            auto body = read_pair_request(r.collected_body);
            if (!body) co_return std::unexpected(ApiError::invalid_json(body.error()));
            co_return json_answer(200, PairResponse{body->device_name, r.fingerprint.value});
        },
        {.guarded = false, .body = RouteBody::Collect});
    router->add(
        "/info", http::verb::get,
        [](Request& r) -> asio::awaitable<Answer> {
            co_return json_answer(200, InfoResponse{std::nullopt, 1, r.fingerprint.value, 0});
        },
        {.guarded = true});
    router->add(
        "/uploads", http::verb::post,
        [](Request& r) -> asio::awaitable<Answer> {
            auto body = read_upload_request(r.collected_body);
            if (!body) co_return std::unexpected(ApiError::invalid_json(body.error()));
            co_return json_answer(201, UploadResponse{body->name, body->size, false});
        },
        {.guarded = true, .body = RouteBody::Collect});
    router->add(
        "/uploads/{upload_id}", http::verb::get,
        [](Request& r) -> asio::awaitable<Answer> {
            co_return json_answer(200, ManifestLine{r.path_segment, 0, r.target});
        },
        {.guarded = true});
    router->add("/uploads/{upload_id}", http::verb::patch, stream_body, {.guarded = true, .body = RouteBody::Stream});

    Runtime runtime(4, 2);
    ServerContext context{runtime.executor(), runtime.blocking(), limits, runtime.loops()};
    auto handle = start_https_server(HttpsServerSetup{
        context, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), *tls, router, "frame-test"});
    if (!handle) {
        std::cerr << "start: " << handle.error().text() << "\n";
        return 1;
    }
    say("LISTENING " + std::to_string(handle->local_addr.port()));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") stop_server(*handle);
    }
    stop_server(*handle);
    runtime.stop();
    return 0;
}
