// The feed check: one JSON document names the newest version and, per
// platform, its package and that package's signature; the version counts
// only when the signature binds it.

#include "updater/feed.h"

#include <fmt/format.h>

namespace lumidock::framework {

std::expected<std::optional<AvailableUpdate>, std::string> check_feed(const UpdaterOptions& options,
                                                                     const MinisignPublicKey& key,
                                                                     const std::string& endpoint,
                                                                     const InstallPathOf& install_path) {
    auto body = fetch_document(endpoint, options.ca_file, options.max_feed_bytes);
    if (!body) return std::unexpected(body.error());

    Json feed = Json::parse(*body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object())
        return std::unexpected(fmt::format("the update feed at {} is not a JSON object", endpoint));
    auto version = feed.find("version");
    if (version == feed.end() || !version->is_string())
        return std::unexpected(std::string("the update feed names no version"));
    const std::string offered = version->get<std::string>();
    auto order = compare_versions(offered, options.current_version);
    if (!order) return std::unexpected("the update feed's version: " + order.error());
    if (*order <= 0) return std::optional<AvailableUpdate>();

    auto found_path = install_path();
    if (!found_path) return std::unexpected(found_path.error());
    const InstallPath path = *found_path;
    const std::string base = options.platform.empty() ? updater_platform() : options.platform;
    std::string platform = base + (path == InstallPath::ReplaceExecutable ? "" : "-deb");
    auto platforms = feed.find("platforms");
    // To be told about it by hand, any signed package of the version
    // will do: its signature is what makes the version believed.
    if (path == InstallPath::ByHand && platforms != feed.end() && platforms->is_object() &&
        !platforms->contains(platform) && platforms->contains(base))
        platform = base;
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform))
        return std::unexpected(fmt::format("the update feed offers version {} without a package for {}", offered,
                                           platform));
    const auto& entry = (*platforms)[platform];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string())
        return std::unexpected(fmt::format("the update feed's entry for {} needs \"url\" and \"signature\"", platform));
    AvailableUpdate update;
    update.version = offered;
    update.current_version = options.current_version;
    update.download_url = entry["url"].get<std::string>();
    update.signature = entry["signature"].get<std::string>();
    update.install_path = path;
    // Before anything is downloaded: the feed's version must be the one
    // the release key signed.
    auto signature = decode_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto bound = check_signed_version(key, *signature, offered); !bound) return std::unexpected(bound.error());
    return update;
}

}  // namespace lumidock::framework
