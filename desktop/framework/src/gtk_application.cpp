#include "lumidock/framework/gtk_application.h"

namespace lumidock::framework {

std::expected<std::unique_ptr<BuiltApplication>, std::string> build_application(int, char**, AppContext, Facilities,
                                                                                AppHooks) {
    return std::unexpected(std::string("the GTK backend is not built yet"));
}

}  // namespace lumidock::framework
