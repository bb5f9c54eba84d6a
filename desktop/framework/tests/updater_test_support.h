#pragma once

// What the updater's tests share: a test CA with a server certificate for
// 127.0.0.1, the local HTTPS feed server, and minisign key pairs and
// signatures made with Debian's minisign as the independent side.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "child_process.h"
#include "run_command.h"
#include "temp_folder.h"

namespace lumidock::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void run_or_throw(const std::string& command) {
    auto result = run_command(command + " 2>&1");
    if (result.status != 0) throw std::runtime_error(command + " failed: " + result.output);
}

inline std::string base64_of(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A minisign key pair without a password, made by the minisign tool.
struct MinisignKeys {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static MinisignKeys create(const std::filesystem::path& dir, const std::string& name) {
        MinisignKeys keys{dir / (name + ".pub"), dir / (name + ".key")};
        run_or_throw("minisign -G -W -f -p '" + keys.public_file.string() + "' -s '" + keys.secret_file.string() + "'");
        return keys;
    }
    // The "pubkey" setting's form: Base64 of the whole public-key file.
    std::string pubkey_setting() const { return base64_of(read_text(public_file)); }

    // Signs `file`; `legacy` uses the plain Ed25519 ("Ed") algorithm, else
    // the pre-hashed one ("ED"). Answers the signature file's text.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "lumidock test package") const {
        const auto signature = file.string() + ".minisig";
        run_or_throw(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file.string() + "' -m '" +
                     file.string() + "' -x '" + signature + "' -t '" + trusted_comment + "'");
        return read_text(signature);
    }
};

// A CA that only the test trusts and a server certificate for 127.0.0.1.
struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    static TestCa create(const std::filesystem::path& dir) {
        TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        const auto d = dir.string();
        run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                     "'/CN=Lumidock Test CA' -keyout '" + d + "/ca.key' -out '" + ca.ca_cert.string() + "'");
        run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' -keyout '" +
                     ca.server_key.string() + "' -out '" + d + "/server.csr'");
        {
            std::ofstream ext(dir / "server.ext");
            ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        }
        run_or_throw("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + ca.ca_cert.string() + "' -CAkey '" +
                     d + "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + ca.server_cert.string() +
                     "'");
        return ca;
    }
};

// The HTTPS file server of https_feed_server.py, serving `root`; it ends
// when this object is dropped.
class FeedServer {
public:
    FeedServer(const std::filesystem::path& root, const TestCa& ca)
        : server_({"/usr/bin/python3", LUMIDOCK_FEED_SERVER, "--root", root.string(), "--cert",
                   ca.server_cert.string(), "--key", ca.server_key.string()}) {
        // The server prints its port at once; a broken start closes the pipe.
        if (server_.first_line().empty()) throw std::runtime_error("the feed server did not start");
        port_ = std::stoi(server_.first_line());
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    ChildProcess server_;
    int port_ = 0;
};

// A private D-Bus daemon that stands in for the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) while this object lives.
class PrivateSystemBus {
public:
    PrivateSystemBus()
        : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {
        address_ = daemon_.first_line();
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSystemBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
    const std::string& address() const { return address_; }

private:
    ChildProcess daemon_;
    std::string address_;
};

}  // namespace lumidock::testing
