#pragma once

// The system's package installer, PackageKit, over the system bus.

#include <chrono>
#include <filesystem>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

// True when PackageKit runs on the system bus or the bus can start it.
bool packagekit_available();

// Hands the Debian package `deb` to PackageKit and waits until it has
// installed it or refused it (dependencies it cannot satisfy, the
// administrator's permission declined, …), at most `deadline`. A failure
// says which kind it is (one of the installer's causes of InstallFailure)
// and carries PackageKit's own text.
InstallStatus install_with_packagekit(const std::filesystem::path& deb, std::chrono::seconds deadline);

}  // namespace lumidock::framework
