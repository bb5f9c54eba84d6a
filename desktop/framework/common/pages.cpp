#include "lumidock/framework/pages.h"

#include <brotli/decode.h>

#include <algorithm>

namespace lumidock::framework {

std::string page_policy(const std::string& configured, const PageAssets& pages, std::string_view page_path) {
    std::vector<std::string> extra = pages.script_hashes;
    if (auto own = pages.page_hashes.find(std::string(page_path)); own != pages.page_hashes.end()) {
        extra.insert(extra.end(), own->second.begin(), own->second.end());
    }
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= configured.size()) {
        std::size_t end = configured.find(';', start);
        if (end == std::string::npos) end = configured.size();
        std::string directive = configured.substr(start, end - start);
        auto trim_from = directive.find_first_not_of(' ');
        directive = trim_from == std::string::npos ? std::string() : directive.substr(trim_from);
        while (!directive.empty() && directive.back() == ' ') directive.pop_back();
        if (!directive.empty()) {
            if (directive == "script-src" || directive.starts_with("script-src ")) {
                for (const auto& hash : extra) directive += " " + hash;
            }
            if (!first) out += "; ";
            out += directive;
            first = false;
        }
        start = end + 1;
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stored) {
    std::vector<std::uint8_t> out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::unexpected(std::string("brotli: out of memory"));
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::uint8_t buffer[16384];
    BrotliDecoderResult result;
    do {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::unexpected(std::string("brotli: the stored page file does not decode"));
    }
    return out;
}

std::string served_policy(const AppContext& context, std::string_view path) {
    return page_policy(context.config.content_security_policy, context.pages, path);
}

bool admits_navigation(std::string_view target, std::string_view page_address) {
    if (page_address.empty() || !target.starts_with(page_address)) return false;
    target.remove_prefix(page_address.size());
    return target.empty() || target.starts_with('#');
}

std::expected<std::optional<ServedPage>, std::string> serve_page(const AppContext& context, std::string_view path) {
    auto& files = context.pages.files;
    auto file = std::find_if(files.begin(), files.end(), [&](const PageFile& f) { return f.path == path; });
    if (file == files.end()) return std::optional<ServedPage>();
    auto body = brotli_decode(file->brotli);
    if (!body) return std::unexpected(body.error());
    ServedPage page{std::string(file->mime), std::move(*body), served_policy(context, path)};
    return std::optional<ServedPage>(std::move(page));
}

}  // namespace lumidock::framework
