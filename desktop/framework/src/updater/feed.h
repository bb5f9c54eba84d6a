#pragma once

// The feed check (feed.cpp).

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lumidock/framework/updater.h"
#include "updater/download.h"

namespace lumidock::framework {

// How this copy installs; asked only once a newer version is offered.
using InstallPathOf = std::function<std::expected<InstallPath, std::string>()>;

// Nothing when the feed at `endpoint` offers no version newer than the
// running one; else the update, its version bound by its signature.
std::expected<std::optional<AvailableUpdate>, std::string> check_feed(const UpdaterOptions& options,
                                                                     const MinisignPublicKey& key,
                                                                     const std::string& endpoint,
                                                                     const InstallPathOf& install_path);

}  // namespace lumidock::framework
