// The framework's plain C++ parts and the application context: window
// permissions, the page policy, page serving, the embedded page table and
// its generator, the bridge's wire texts, the drain at the end of the
// process.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "context/app_context.h"
#include "lumidock/framework/bridge.h"
#include "lumidock/framework/interface_scripts.h"
#include "lumidock/framework/pages.h"
#include "lumidock/framework/permissions.h"
#include "lumidock/framework/process_end.h"

namespace lumidock::framework::test {
// Declared by hand and defined outside these tests' own code, so the namespace and the signature
// here must match the definition exactly, or the test program does not link.
PageAssets test_page_assets();
}

namespace lumidock::framework {
namespace {

namespace fs = std::filesystem;

// Built on the first call and then shared by the tests of this process, which is why callers get
// it const: a test that needs other contents makes its own AppContext, as the corrupt-bytes test
// does. If building fails, the throw leaves the static uninitialised, so the test that asked fails
// with the builder's message and the next call tries again.
const AppContext& context() {
    static const AppContext built = [] {
        auto c = shell::build_app_context(shell::embedded_page_assets());
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }();
    return built;
}

// Reads in binary so that hashes and comparisons see the exact bytes. A missing or unreadable file
// gives an empty string and no failure, so two absent files would compare equal; callers check
// existence or contents elsewhere.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Computes a script's policy source independently of the generator, so that both must agree. The
// 32 digest bytes become 44 base64 characters, which EVP_EncodeBlock ends with a NUL, so the
// buffer needs at least 45 bytes. With the 8 characters of 'sha256- in front and the closing quote
// the result is 53 characters long, the size check_table expects.
std::string policy_hash(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Looks the path up by exact comparison and unpacks the first match. The checks are EXPECT and
// ADD_FAILURE because the fatal ASSERT forms cannot be used in a function that returns a value;
// after a failure the caller goes on with an empty string.
std::string decoded(const PageAssets& pages, std::string_view path) {
    for (const auto& file : pages.files) {
        if (file.path == path) {
            auto bytes = brotli_decode(file.brotli);
            EXPECT_TRUE(bytes) << path;
            return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
        }
    }
    ADD_FAILURE() << "no " << path;
    return {};
}

// ----- window permissions -------------------------------------------------------

TEST(WindowPermissions, TableHoldsTheDeclaredOperationsPerArea) {
    const PermissionTable& table = *context().permissions;
    // The total is the sum of the areas compared below: 8+1+4+5+22+2+8+1+12+4+31 = 98. A new
    // permission therefore changes both this number and the entry of its area.
    EXPECT_EQ(table.allowed.size(), 98u);
    std::map<std::string, int> per_area;
    for (const auto& [key, grants] : table.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // The area is the text between the 7 characters of "plugin:" and the bar. For
        // "plugin:event|listen" the bar is at 12, so 12 - 7 = 5 characters are taken, which gives
        // "event".
        per_area[key.substr(7, key.find('|') - 7)]++;
        // Fatal, because the lines below index grants[0].
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"pair", "settings", "wizard"})) << key;
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_FALSE(grants[0].remote);
        EXPECT_FALSE(grants[0].scope);
    }
    EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8}, {"dialog", 1}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                    {"opener", 2}, {"path", 8}, {"resources", 1}, {"tray", 12},
                                                    {"webview", 4}, {"window", 31}}));
    for (const char* key : {"plugin:event|listen", "plugin:window|close", "plugin:window|set_title",
                            "plugin:window|set_focus", "plugin:dialog|open", "plugin:opener|open_url",
                            "plugin:opener|reveal_item_in_dir", "plugin:webview|internal_toggle_devtools"}) {
        // The counts alone would still match if one operation were exchanged for another in the
        // same area, so some keys are also checked by name.
        EXPECT_TRUE(table.allowed.contains(key)) << key;
    }
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_FALSE(table.app_commands_in_table);
    ASSERT_EQ(table.global_scopes.size(), 1u);
    const auto& opener = table.global_scopes.at("opener");
    EXPECT_EQ(Json(opener.allow), Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_TRUE(opener.deny.empty());
    std::vector<std::string> manifests;
    for (const auto& [name, manifest] : table.manifests) manifests.push_back(name);
    // A manifest in this list grants nothing by itself: autostart, notification and updater are
    // known here, yet the area counts above hold no operation of theirs. The comparison also
    // relies on the table being walked in alphabetical order.
    EXPECT_EQ(manifests, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image",
                                                   "core:menu", "core:path", "core:resources", "core:tray",
                                                   "core:webview", "core:window", "dialog", "notification", "opener",
                                                   "updater"}));
}

TEST(WindowPermissions, CallsAreDecidedByKeyLabelAndOrigin) {
    const PermissionTable& table = *context().permissions;
    struct Case {
        const char* label;
        const char* key;
        bool local;
        bool allowed;
    };
    // The first five rows are allowed; each later row departs from a permitted call in its label,
    // its operation or its origin. Labels match whole and with case, so "Pair", "pair " and the
    // empty label are refused, and a "*" sent as a label is plain text, not a pattern. The last
    // two rows repeat allowed calls with local set to false.
    const Case cases[] = {
        {"wizard", "plugin:event|listen", true, true},
        {"pair", "plugin:window|close", true, true},
        {"settings", "plugin:window|set_title", true, true},
        {"wizard", "plugin:dialog|open", true, true},
        {"settings", "plugin:opener|open_url", true, true},
        {"stranger", "plugin:event|listen", true, false},
        {"Pair", "plugin:window|close", true, false},
        {"pair ", "plugin:window|close", true, false},
        {"", "plugin:window|close", true, false},
        {"*", "plugin:window|close", true, false},
        {"pair", "plugin:window|minimize", true, false},
        {"pair", "plugin:window|set_size", true, false},
        {"pair", "plugin:window|start_dragging", true, false},
        {"wizard", "plugin:dialog|save", true, false},
        {"wizard", "plugin:dialog|message", true, false},
        {"settings", "plugin:opener|open_path", true, false},
        {"settings", "plugin:autostart|enable", true, false},
        {"settings", "plugin:notification|notify", true, false},
        {"settings", "plugin:updater|check", true, false},
        {"pair", "plugin:event|listen", false, false},
        {"wizard", "plugin:window|close", false, false},
    };
    for (const auto& c : cases) {
        // The address stays the application's own page even in the rows that are not local, so it
        // is the flag and not the text of the address that decides them.
        auto decision = check_operation(table, c.key, CallSite{c.label, c.local, "lumidock://localhost/index.html"});
        EXPECT_EQ(bool(decision), c.allowed) << c.label << " " << c.key << " local=" << c.local;
        if (!decision) {
            // The refusal names only the key. A wrong label, an unknown operation and a foreign
            // origin give the same text, so a caller cannot tell from it which of them was the
            // reason.
            EXPECT_EQ(decision.error(), std::string(c.key) + " not allowed");
        }
    }
}

TEST(WindowPermissions, OpenerScopeAdmitsFourSchemes) {
    const PermissionTable& table = *context().permissions;
    for (const char* url : {"mailto:someone@example.com", "tel:+491234", "http://example.com/a?b", "https://example.com/"}) {
        EXPECT_TRUE(opener_url_allowed(table, url)) << url;
    }
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "https:/x", "HTTPS://x",
                            "lumidock://localhost/index.html", "", "smb://host/share",
                            "https://example.com/x\nfile:///etc/passwd", "https://example.com/ --help",
                            "https://example.com/a\tb", "mailto:a@example.com\r\nBcc:b@example.com",
                            "https://example.com/\x7f"}) {
        EXPECT_FALSE(opener_url_allowed(table, url)) << url;
    }
}

TEST(WindowPermissions, ResolutionFailsOnUnknownNamesAndBrokenPatterns) {
    auto manifests = permission_manifests();
    // The first braces name permissions, the second window labels. Here the manifest exists but
    // has no such permission; on the next line the manifest itself is unknown. Both must fail the
    // whole resolution instead of being skipped.
    EXPECT_FALSE(resolve_permissions(manifests, {{"core:window:allow-fly"}, {"pair"}}));
    EXPECT_FALSE(resolve_permissions(manifests, {{"nothing:default"}, {"pair"}}));
    // The bracket is never closed, so the label is no valid glob. The error has to quote the
    // pattern, so that the faulty entry can be found among several.
    auto broken = resolve_permissions(manifests, {{"core:default"}, {"pa[ir"}});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("pa[ir"), std::string::npos);
    // The dialog's default set would grant more than its allow-open.
    auto dialog = resolve_permissions(manifests, {{"dialog:default"}, {"pair"}});
    ASSERT_TRUE(dialog);
    // These two operations are exactly the ones the wizard is refused in the decision table above,
    // so granting the default set in the application would break that test.
    EXPECT_TRUE(dialog->allowed.contains("plugin:dialog|save"));
    EXPECT_TRUE(dialog->allowed.contains("plugin:dialog|message"));
    // Globs in labels do what they say.
    auto wild = resolve_permissions(manifests, {{"core:event:allow-listen"}, {"set*"}});
    ASSERT_TRUE(wild);
    // "set*" covers "settings" but not "pair". The address can stay empty because the calls are
    // marked local.
    EXPECT_TRUE(check_operation(*wild, "plugin:event|listen", {"settings", true, ""}));
    EXPECT_FALSE(check_operation(*wild, "plugin:event|listen", {"pair", true, ""}));
}

// ----- configuration and context ------------------------------------------------------

TEST(AppContext, ConfigurationAndPackageInformation) {
    const AppContext& c = context();
    EXPECT_EQ(c.config.product_name, "Lumidock");
    // The expected version comes from the build, so configuration and build cannot drift apart
    // unnoticed.
    EXPECT_EQ(c.config.version, LUMIDOCK_VERSION);
    EXPECT_EQ(c.config.identifier, "app.lumidock");
    EXPECT_TRUE(c.config.global_script_interface);
    EXPECT_EQ(c.package.name, "Lumidock");
    // The version is put together again from its three parsed numbers. The comparison can hold
    // only for a build version without a pre-release or build suffix, as the two checks below also
    // require.
    EXPECT_EQ(std::to_string(c.package.version.major) + "." + std::to_string(c.package.version.minor) + "." +
                  std::to_string(c.package.version.patch),
              LUMIDOCK_VERSION);
    EXPECT_TRUE(c.package.version.pre_release.empty());
    EXPECT_TRUE(c.package.version.build.empty());
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.package_name, "mervanto-desktop");
    EXPECT_EQ(c.config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                         "icons/icon.ico"}));
    for (const auto& icon : c.config.icons) {
        // Icon paths are relative to the application's folder; the list is plain text, so nothing
        // but this check ties it to files that exist.
        EXPECT_TRUE(fs::is_regular_file(fs::path(LUMIDOCK_APP_FOLDER) / icon)) << icon << " is listed but missing";
    }
    EXPECT_EQ(c.default_window_icon.width, 16u);
    EXPECT_EQ(c.default_window_icon.height, 16u);
    // Four bytes for each pixel: 16 x 16 x 4 = 1024.
    EXPECT_EQ(c.default_window_icon.rgba.size(), 1024u);
    EXPECT_EQ(c.interface_scripts.size(), 6u);

    const Json& settings = c.config.facility_settings;
    // Exactly one facility has settings. Adding settings for another needs this count changed on
    // purpose.
    ASSERT_EQ(settings.size(), 1u);
    const Json& updater = settings.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    std::string endpoint = updater["endpoints"][0];
    // The pattern leaves host and owner open but fixes the rest: HTTPS, one path segment for the
    // owner, and the "latest" folder of the generic package registry. [^/]+ keeps each open part
    // within a single segment.
    EXPECT_TRUE(std::regex_match(endpoint, std::regex(R"(https://[^/]+/api/packages/[^/]+/generic/lumidock/latest/latest\.json)")))
        << endpoint;
    EXPECT_EQ(updater.at("windows"), Json({{"installMode", "passive"}}));
    std::string pubkey = updater.at("pubkey");
    // The setting is the whole public key file in base64. 152 characters are 38 groups of four,
    // which decode to 114 bytes; EVP_DecodeBlock counts the padding character as a byte too, so
    // one is taken off and 113 remain.
    ASSERT_EQ(pubkey.size(), 152u);
    unsigned char file[120] = {};
    int n = EVP_DecodeBlock(file, reinterpret_cast<const unsigned char*>(pubkey.data()), int(pubkey.size()));
    std::string text(reinterpret_cast<char*>(file), std::size_t(n) - 1);  // one padding character
    // A comment line and the key line of 56 characters, each with its line feed.
    ASSERT_EQ(text.size(), 113u);
    // The comment line has 55 characters at 0 to 54 and its line feed at 55. The key line then
    // fills 56 to 111, with its line feed at 112, which is why decoding the key starts at offset
    // 56.
    EXPECT_EQ(text[55], '\n');
    EXPECT_EQ(text[112], '\n');
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    unsigned char key[48] = {};
    // 56 characters without padding decode to 42 bytes: two for the algorithm, eight for the key
    // id and 32 for the key. The first two are compared below.
    EXPECT_EQ(EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(text.data() + 56), 56), 42 + 0);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

TEST(AppContext, SemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused texts cover too few and too many numbers, a leading zero, a letter or sign in
    // place of a number, and a hyphen or plus sign with nothing after it.
    for (auto c : {Case{"0.2.23", true}, Case{"1.0.0-rc.1+build.5", true}, Case{"10.20.30", true},
                   Case{"0.2", false}, Case{"01.2.3", false}, Case{"1.2.3-", false}, Case{"1.2.3+", false},
                   Case{"1.2.x", false}, Case{"", false}, Case{"1.2.3.4", false}, Case{"-1.2.3", false}}) {
        EXPECT_EQ(bool(shell::parse_semantic_version(c.text)), c.ok) << c.text;
    }
    auto v = shell::parse_semantic_version("1.0.0-rc.1+build.5");
    ASSERT_TRUE(v);
    // The parts are kept without the hyphen or plus sign that introduces them.
    EXPECT_EQ(v->pre_release, "rc.1");
    EXPECT_EQ(v->build, "build.5");
}

// ----- the policy and page serving -------------------------------------------------------

TEST(PagePolicy, TextAndHeaderAreExact) {
    const std::string policy = shell::content_security_policy();
    EXPECT_EQ(policy,
              "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self'");
    // Follows from the text above; the number is a second guard against an unnoticed edit of both
    // texts at once.
    EXPECT_EQ(policy.size(), 113u);

    PageAssets pages;
    // Hashes shared by all pages come first, then those of the page asked for, and all are
    // appended to the existing script-src sources.
    pages.script_hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    pages.page_hashes["/index.html"] = {"'sha256-CCCC'"};
    EXPECT_EQ(page_policy(policy, pages, "/index.html"),
              "default-src 'self'; connect-src 'none'; img-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-CCCC'");
    // Here script-src is not the last directive, so the hashes have to go in before its semicolon
    // and not at the end of the text. "/other.html" has no entry of its own and gets only the two
    // shared hashes.
    EXPECT_EQ(page_policy("script-src 'self'; default-src 'none'", pages, "/other.html"),
              "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; default-src 'none'");
}

TEST(PagePolicy, EveryServedFileCarriesItsTypeAndThePolicy) {
    const AppContext& c = context();
    auto index = serve_page(c, "/index.html");
    // Two layers: the outer one is empty on an error, the inner one when there is no such file.
    // Both have to be set before the page is read.
    ASSERT_TRUE(index && *index);
    EXPECT_EQ((*index)->mime, "text/html");
    const std::string& header = (*index)->content_security_policy;
    std::string expected = shell::content_security_policy();
    // Appending to the end works only because script-src is the last directive of the
    // application's policy and index.html has no inline script hashes of its own, which
    // check_table verifies.
    for (const auto& hash : c.pages.script_hashes) expected += " " + hash;
    EXPECT_EQ(header, expected);
    EXPECT_TRUE(header.ends_with("script-src 'self' " + c.pages.script_hashes.at(0) + " " + c.pages.script_hashes.at(1)));

    struct Case {
        const char* path;
        const char* mime;
    };
    for (auto file : {Case{"/main.js", "text/javascript"}, Case{"/i18n.js", "text/javascript"},
                      Case{"/style.css", "text/css"}}) {
        auto served = serve_page(c, file.path);
        ASSERT_TRUE(served && *served) << file.path;
        EXPECT_EQ((*served)->mime, file.mime);
        // Any file can be opened as a document in a frame: it carries the policy too.
        EXPECT_EQ((*served)->content_security_policy, expected) << file.path;
    }
    // A path without a file still gets the policy, with the same shared hashes, so an answer for a
    // missing page is not left without one.
    EXPECT_EQ(served_policy(c, "/no-such-file"), expected);
    // Paths are compared exactly: no default document for "/", no added or dropped slash, no
    // resolving of "..", no folding of case. The fatal check on the outer layer makes sure that a
    // missing file is reported as absent and not as an error.
    for (const char* missing : {"/", "/nope.html", "/index.html/", "index.html", "/../index.html", "/INDEX.HTML"}) {
        auto served = serve_page(c, missing);
        ASSERT_TRUE(served) << missing;
        EXPECT_FALSE(*served) << missing;
    }
}

TEST(PagePolicy, FramesNavigateToTheWindowsPageOnly) {
    const std::string page = "lumidock://localhost/index.html";
    struct Case {
        const char* target;
        bool admitted;
    };
    // Only the window's own address passes, with or without a fragment. A query, a longer name or
    // a trailing slash makes it another address, and other files of the same origin are refused
    // too, although serve_page would deliver them.
    for (auto c : {Case{"lumidock://localhost/index.html", true}, Case{"lumidock://localhost/index.html#pair", true},
                   Case{"lumidock://localhost/main.js", false}, Case{"lumidock://localhost/no-such-file", false},
                   Case{"lumidock://localhost/", false}, Case{"lumidock://localhost/index.html?x=1", false},
                   Case{"lumidock://localhost/index.htmlx", false}, Case{"lumidock://localhost/index.html/", false},
                   Case{"about:blank", false}, Case{"about:srcdoc", false}, Case{"https://127.0.0.1:9/", false},
                   Case{"data:text/html,x", false}, Case{"blob:lumidock://localhost/1", false},
                   Case{"javascript:1", false}, Case{"", false}}) {
        EXPECT_EQ(admits_navigation(c.target, page), c.admitted) << c.target;
    }
    // With no page set nothing may be admitted, not even an empty target, which a plain comparison
    // with the empty page would accept.
    EXPECT_FALSE(admits_navigation("", ""));
    EXPECT_FALSE(admits_navigation("about:blank", ""));
}

TEST(PagePolicy, CorruptStoredBytesAreAnErrorNotAPage) {
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
    static const PageFile files[] = {{"/index.html", "text/html", garbage}};
    AppContext c;
    c.pages.files = files;
    auto served = serve_page(c, "/index.html");
    // Checks the outer layer: bytes that do not decompress give an error, unlike an unknown path,
    // which gives a successful but empty answer.
    EXPECT_FALSE(served);
}

// ----- the embedded page tables ----------------------------------------------------------------

// Every file of the folder is in the table, decodes to its bytes, and the
// script hashes are fresh SHA-256 sums of the scripts in path order.
void check_table(const PageAssets& pages, const fs::path& folder) {
    // Collected in whatever order the folder is walked; the order matters only for the hashes and
    // is set by the sort below.
    std::vector<std::string> scripts;
    std::size_t served = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        auto ext = item.path().extension();
        // Other files in the folder, such as licence texts, are neither expected in the table nor
        // counted. A new kind of file to be served needs its extension here.
        if (!item.is_regular_file() || (ext != ".html" && ext != ".js" && ext != ".css" && ext != ".woff2")) continue;
        std::string path = "/" + fs::relative(item.path(), folder).generic_string();
        EXPECT_EQ(decoded(pages, path), read(item.path())) << path;
        if (ext == ".js") scripts.push_back(path);
        ++served;
    }
    // The loop has found each file of the folder in the table, so an equal count means that the
    // table holds no extra entry for a file that is gone.
    EXPECT_EQ(pages.files.size(), served);
    // Walking a folder gives no fixed order, while the table's hashes are in path order:
    // "/i18n.js" before "/main.js".
    std::sort(scripts.begin(), scripts.end());
    std::vector<std::string> hashes;
    // The leading slash is cut off because joining a folder with an absolute path would drop the
    // folder and read from the root of the file system.
    for (const auto& path : scripts) hashes.push_back(policy_hash(read(folder / path.substr(1))));
    EXPECT_EQ(pages.script_hashes, hashes);
    for (const auto& hash : pages.script_hashes) EXPECT_EQ(hash.size(), 53u);
    // The entry must exist, since at() throws without it, and must be empty: these pages have no
    // inline scripts. One added to the document would show up here.
    EXPECT_EQ(pages.page_hashes.at("/index.html"), std::vector<std::string>{});
}

TEST(PageTable, TestPageRoundTrips) { check_table(test::test_page_assets(), LUMIDOCK_TEST_PAGE); }

TEST(PageTable, ApplicationPageRoundTripsAndStoresFontPairsOnce) {
    PageAssets pages = shell::embedded_page_assets();
    check_table(pages, LUMIDOCK_APP_PAGE);
    // The table has already been compared with the folder at this point; only the checks that need
    // the fonts are skipped.
    if (!fs::exists(fs::path(LUMIDOCK_APP_PAGE) / "fonts")) GTEST_SKIP() << "the page has no fonts yet";
    // The document, two scripts, the style sheet and four fonts.
    EXPECT_EQ(pages.files.size(), 8u);
    EXPECT_EQ(pages.script_hashes.size(), 2u);
    for (auto [a, b] : {std::pair{"/fonts/schibsted-500.woff2", "/fonts/schibsted-700.woff2"},
                        std::pair{"/fonts/sourcesans-400.woff2", "/fonts/sourcesans-600.woff2"}}) {
        const PageFile* fa = nullptr;
        const PageFile* fb = nullptr;
        for (const auto& f : pages.files) {
            if (f.path == a) fa = &f;
            if (f.path == b) fb = &f;
        }
        ASSERT_TRUE(fa && fb) << a;
        // Compares addresses, not contents: two equal copies stored separately would pass the
        // comparison of the decoded bytes below but fail here.
        EXPECT_EQ(fa->brotli.data(), fb->brotli.data()) << "stored once";
        EXPECT_EQ(decoded(pages, a), decoded(pages, b));
    }
}

// Runs the real generator program on a small page folder made afresh for each test, and reads the
// C++ source it writes. Tests change the folder with write(), then call generate() and look at
// output().
class Generator : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. What an earlier run with the same
        // name left behind is removed before the folder is made.
        dir_ = fs::temp_directory_path() / ("lumidock-pagegen-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "page" / "fonts");
        // The document mixes the forms the generator has to tell apart: an inline script, an
        // external one with an upper-case tag, and an inline one with an unquoted attribute.
        write("index.html", "<html><script>one()</script><SCRIPT src=\"main.js\"></SCRIPT><script type=module>two()</script></html>");
        write("main.js", "main();\n");
        write("i18n.js", "texts();\n");
        write("style.css", "body{}");
        write("fonts/OFL.txt", "licence");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Overwrites an existing file but creates no folders, which is why SetUp makes "fonts"
    // beforehand.
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / "page" / name, std::ios::binary) << bytes;
    }
    // Returns the raw status of std::system, so callers only compare it with zero. Each --pair
    // names the second font first and then the one whose bytes it shares. The generator's messages
    // are discarded, so a failing test shows the status alone.
    int generate() {
        std::string command = std::string(LUMIDOCK_PAGE_TABLE_GENERATOR) + " --input '" + (dir_ / "page").string() +
                              "' --output '" + (dir_ / "out.cpp").string() +
                              "' --namespace t --function pages"
                              " --pair /fonts/schibsted-700.woff2=/fonts/schibsted-500.woff2"
                              " --pair /fonts/sourcesans-600.woff2=/fonts/sourcesans-400.woff2 2>/dev/null";
        return std::system(command.c_str());
    }
    std::string output() { return read(dir_ / "out.cpp"); }
    fs::path dir_;
};

TEST_F(Generator, StoresPairsOnceAndHashesScriptsInPathOrder) {
    // The 700 weight of this pair is left out on purpose: its path must still be in the table,
    // served with the bytes of the 500 weight. The other pair has both files, with equal contents.
    write("fonts/schibsted-500.woff2", std::string(3000, 'A'));
    write("fonts/sourcesans-400.woff2", std::string(2000, 'B'));
    write("fonts/sourcesans-600.woff2", std::string(2000, 'B'));
    ASSERT_EQ(generate(), 0);
    std::string out = output();
    for (const char* path : {"/index.html", "/i18n.js", "/main.js", "/style.css", "/fonts/schibsted-500.woff2",
                             "/fonts/schibsted-700.woff2", "/fonts/sourcesans-400.woff2", "/fonts/sourcesans-600.woff2"}) {
        EXPECT_NE(out.find(std::string("\"") + path + "\""), std::string::npos) << path;
    }
    EXPECT_EQ(out.find("OFL.txt"), std::string::npos) << "licence texts are not served";
    // Six distinct contents for eight paths.
    std::regex blob("constexpr std::array<std::uint8_t, \\d+> kBlob\\d+");
    // The six are the document, two scripts, the style sheet and one blob for each font pair.
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), blob), std::sregex_iterator()), 6);
    auto i18n = out.find(policy_hash("texts();\n"));
    auto main = out.find(policy_hash("main();\n"));
    ASSERT_NE(i18n, std::string::npos);
    ASSERT_NE(main, std::string::npos);
    // Compares where the two hashes stand in the output: i18n.js was written second but sorts
    // before main.js.
    EXPECT_LT(i18n, main);
    // The two inline scripts of the document, not the external one.
    EXPECT_NE(out.find(policy_hash("one()")), std::string::npos);
    EXPECT_NE(out.find(policy_hash("two()")), std::string::npos);
}

TEST_F(Generator, ToleratesMissingFontsAndRefusesDifferingPairs) {
    ASSERT_EQ(generate(), 0);
    // Without any font, the pairs given on the command line must leave no path behind either.
    EXPECT_EQ(output().find("/fonts/"), std::string::npos);
    write("fonts/schibsted-500.woff2", "one");
    write("fonts/schibsted-700.woff2", "two");
    EXPECT_NE(generate(), 0);
    fs::remove(dir_ / "page" / "index.html");
    // Making the pair equal again removes the earlier reason for failing, so the missing
    // index.html is the only one left.
    write("fonts/schibsted-700.woff2", "one");
    EXPECT_NE(generate(), 0) << "a page folder needs its document";
}

// ----- the bridge's wire texts ---------------------------------------------------------------

TEST(Bridge, RequestsAndEnvelopes) {
    auto ok = parse_bridge_request(R"({"id":"0f","token":"t","cmd":"get_status","args":{}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->command, "get_status");
    EXPECT_EQ(ok->args, Json::object());
    EXPECT_EQ(ok->token, "t");
    EXPECT_EQ(ok->call_id, "0f");
    auto bare = parse_bridge_request(R"({"cmd":"get_status"})");
    // Token and call id may be missing and then read as empty text. The parser does not judge
    // them; only the command is required.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->token, "");
    EXPECT_EQ(bare->call_id, "");
    // The command must be a text that is not empty, and args, when given, an object. In the last
    // entry a lone surrogate stands in a field nobody reads; the whole request still fails.
    for (const char* bad : {"", "null", "[]", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":1})",
                            R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"s"})", R"({"cmd":"x","s":"\ud800"})"}) {
        EXPECT_FALSE(parse_bridge_request(bad)) << bad;
    }
    EXPECT_EQ(reply_envelope(Json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(reply_envelope(std::unexpected(std::string("Kein \"Ordner\""))), R"({"ok":false,"error":"Kein \"Ordner\""})");
    // Line separators and non-ASCII are escaped; invalid UTF-8 does not throw.
    EXPECT_EQ(reply_envelope(Json("a\u2028ü")), R"({"ok":true,"value":"a\u2028\u00fc"})");
    EXPECT_EQ(reply_envelope(std::unexpected(std::string("bad \xff byte"))), R"({"ok":false,"error":"bad \ufffd byte"})");
}

TEST(Bridge, WindowScriptCarriesTheLabelAsDataAndTheTokenStaysInTheBridgeWorld) {
    // The label holds a closing script tag, a quote and a line separator, the characters that
    // could end a string or a script element early.
    std::string script = window_script(interface_scripts(), "</script>\"\u2028");
    EXPECT_NE(script.find(R"({"label":"</script>\"\u2028"})"), std::string::npos);
    // The freeze has to come last: once the object is frozen, no later script could add a property
    // to it.
    EXPECT_TRUE(script.ends_with("if (window.__LUMIDOCK__) Object.freeze(window.__LUMIDOCK__);\n})();\n"));
    // The page's world learns nothing of the token or the handler.
    EXPECT_EQ(script.find("token"), std::string::npos);
    EXPECT_EQ(script.find("messageHandlers"), std::string::npos);
    std::string bridge = bridge_script("</script>\"");
    EXPECT_NE(bridge.find(R"({"token":"</script>\""})"), std::string::npos);
    EXPECT_NE(bridge.find("messageHandlers"), std::string::npos);
    EXPECT_EQ(unknown_command_text("x"), "unknown command x");
}

// The drain registered by a process runs before its end, with the bound;
// a child of fork() (the update's watcher) ends without it, since the
// threads it would wait for stayed behind.
TEST(ProcessEnd, TheDrainRunsInItsOwnProcessOnly) {
    // mkdtemp writes the final name into this array, so it must be writable and cannot be a
    // pointer to a literal.
    char pattern[] = "/tmp/lumidock-process-end-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path drained = fs::path(pattern) / "drained";
    const pid_t owner = ::fork();
    // The drain is registered in a forked child, so the test process itself keeps none. Test
    // assertions made in the child would not reach the parent; its exit status and the file carry
    // the result instead.
    if (owner == 0) {
        // Appends, so that a second run would add a second line and not overwrite the first.
        set_process_end_drain([&](std::chrono::milliseconds limit) {
            std::ofstream(drained, std::ios::app) << ::getpid() << " " << limit.count() << "\n";
        });
        const pid_t child = ::fork();
        // This grandchild inherits the registered drain through fork(). It must end with 4 without
        // running it.
        if (child == 0) end_process_now(4);
        int status = 0;
        ::waitpid(child, &status, 0);
        // 5 tells the test that the grandchild ended normally with 4, and 6 that it did not.
        end_process_now(WIFEXITED(status) && WEXITSTATUS(status) == 4 ? 5 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    // One line only, with the owner's process id and the full limit: a drain run in the grandchild
    // would have left a line with another id.
    EXPECT_EQ(read(drained), std::to_string(owner) + " " + std::to_string(kProcessEndDrainLimit.count()) + "\n");
    fs::remove_all(pattern);
}

}  // namespace
}  // namespace lumidock::framework
