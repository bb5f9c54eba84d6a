// Generates the embedded page table: a C++ source holding every served file
// of a page folder brotli-compressed, identical files stored once, and the
// policy hashes of the scripts.
//
//   page_table_generator --input DIR --output FILE.cpp --namespace NS --function NAME
//                        [--pair /served/path=/source/path ...]
//
// A pair serves the second path's bytes under the first path as well; when
// the first file exists it must hold the same bytes. When the source file is
// missing, the pair is left out (the page folder may not have its fonts yet).

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> mime_for(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},  {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},    {".ico", "image/x-icon"}, {".json", "application/json"},
    };
    auto it = types.find(path.extension().string());
    if (it == types.end()) return std::nullopt;
    return it->second;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return out.str();
}

std::string sha256_policy_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::string brotli_compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The bodies of a document's inline scripts (script elements without src).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    std::string lowered = lower(html);
    std::size_t pos = 0;
    while ((pos = lowered.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = lowered.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = lowered.substr(pos, tag_end - pos);
        std::size_t close = lowered.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                        tag.find("\nsrc=") != std::string::npos;
        if (!external) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 1;
    }
    return scripts;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

struct Entry {
    std::string path;
    std::string mime;
    std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        fs::path input, output;
        std::string ns, function;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--input") input = value();
            else if (arg == "--output") output = value();
            else if (arg == "--namespace") ns = value();
            else if (arg == "--function") function = value();
            else if (arg == "--pair") {
                std::string pair = value();
                auto eq = pair.find('=');
                if (eq == std::string::npos) throw std::runtime_error("--pair wants /served=/source");
                pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            } else {
                throw std::runtime_error("unknown argument " + arg);
            }
        }
        if (input.empty() || output.empty() || ns.empty() || function.empty()) {
            throw std::runtime_error("usage: page_table_generator --input DIR --output FILE --namespace NS --function NAME");
        }

        std::map<std::string, Entry> entries;  // by path, byte order
        for (const auto& item : fs::recursive_directory_iterator(input)) {
            if (!item.is_regular_file()) continue;
            auto mime = mime_for(item.path());
            if (!mime) continue;  // licence texts and notes are not served
            std::string path = "/" + fs::relative(item.path(), input).generic_string();
            entries[path] = Entry{path, *mime, read_file(item.path())};
        }
        for (const auto& [served, source] : pairs) {
            auto from = entries.find(source);
            if (from == entries.end()) {
                std::cerr << "page_table_generator: " << source << " is missing; " << served << " is not served\n";
                entries.erase(served);
                continue;
            }
            auto existing = entries.find(served);
            if (existing != entries.end() && existing->second.bytes != from->second.bytes) {
                throw std::runtime_error(served + " and " + source + " must hold the same bytes");
            }
            entries[served] = Entry{served, from->second.mime, from->second.bytes};
        }
        if (!entries.contains("/index.html")) throw std::runtime_error("no index.html in " + input.string());

        // Identical files (the font pairs) share one stored blob.
        std::map<std::string, std::size_t> blob_of_bytes;
        std::vector<std::string> blobs;
        std::vector<std::size_t> entry_blob;
        std::vector<std::string> script_hashes;
        std::map<std::string, std::vector<std::string>> page_hashes;
        for (const auto& [path, entry] : entries) {
            auto [it, fresh] = blob_of_bytes.try_emplace(entry.bytes, blobs.size());
            if (fresh) blobs.push_back(brotli_compress(entry.bytes));
            entry_blob.push_back(it->second);
            if (entry.mime == "text/javascript") script_hashes.push_back(sha256_policy_source(entry.bytes));
            if (entry.mime == "text/html") {
                auto& hashes = page_hashes[path];
                for (const auto& script : inline_scripts(entry.bytes)) hashes.push_back(sha256_policy_source(script));
            }
        }

        std::ostringstream out;
        out << "// Generated by page_table_generator from " << input.filename().string() << "/. Do not edit.\n"
            << "#include <array>\n#include <cstdint>\n\n#include \"lumidock/framework/context.h\"\n\n"
            << "namespace " << ns << " {\nnamespace {\n\n";
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            out << "constexpr std::array<std::uint8_t, " << blobs[i].size() << "> kBlob" << i << " = {";
            for (std::size_t j = 0; j < blobs[i].size(); ++j) {
                if (j % 24 == 0) out << "\n    ";
                out << static_cast<unsigned>(static_cast<unsigned char>(blobs[i][j])) << ",";
            }
            out << "\n};\n";
        }
        out << "\nconst lumidock::framework::PageFile kFiles[] = {\n";
        std::size_t index = 0;
        for (const auto& [path, entry] : entries) {
            out << "    {" << cpp_string(path) << ", " << cpp_string(entry.mime) << ", {kBlob" << entry_blob[index]
                << ".data(), kBlob" << entry_blob[index] << ".size()}},\n";
            ++index;
        }
        out << "};\n\n}  // namespace\n\nlumidock::framework::PageAssets " << function << "() {\n"
            << "    lumidock::framework::PageAssets assets;\n    assets.files = kFiles;\n";
        for (const auto& hash : script_hashes) out << "    assets.script_hashes.push_back(" << cpp_string(hash) << ");\n";
        for (const auto& [path, hashes] : page_hashes) {
            out << "    assets.page_hashes[" << cpp_string(path) << "] = {";
            for (const auto& hash : hashes) out << cpp_string(hash) << ", ";
            out << "};\n";
        }
        out << "    return assets;\n}\n\n}  // namespace " << ns << "\n";

        // Rewrite only on change, so an unchanged page folder rebuilds nothing.
        std::string text = out.str();
        if (!fs::exists(output) || read_file(output) != text) {
            fs::create_directories(output.parent_path());
            std::ofstream file(output, std::ios::binary | std::ios::trunc);
            file << text;
            if (!file) throw std::runtime_error("cannot write " + output.string());
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "page_table_generator: " << e.what() << "\n";
        return 1;
    }
}
