#pragma once

// Opening folders and addresses with the user's default handler, through
// GIO's application database: never through a shell.

#include <string>
#include <string_view>

#include "lumidock/framework/application.h"

namespace lumidock::framework::facilities {

// The schemes that pages may open: mailto:, tel:, http:// and https://.
bool url_in_opener_scope(std::string_view url);

// A local folder or file by its absolute path, as a file:// URI.
Status open_path(const std::string& path);
// An address: refused unless it is in the opener's scope.
Status open_url(const std::string& url);

}  // namespace lumidock::framework::facilities
