#pragma once

// Reading and replacing the data store's record files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io_error.h"
#include "json_record.h"

namespace lumidock {

// Replaces the file at `path` with `bytes`: the content goes to the file's
// name followed by ".tmp" (a leftover of that name is overwritten), is
// flushed to the disk, and is then moved onto the file, after which the
// folder is flushed too. A reader never sees a partly written file under the
// file's own name, and after a power cut the file holds either the old or
// the new content in full. When the move fails, the old file is deleted and
// the move tried once more.
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; std::nullopt when the file or a folder on its
// path does not exist. A file standing where a folder should be is an error.
IoResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates `folder` with all missing parents. A folder that this creates at
// the end of the path is private to the user (mode 0700 on Linux): the data
// directory holds the TLS private key and the list of paired phones.
IoResult<void> create_private_folder(const std::filesystem::path& folder);

// Reads record file content; a rejection becomes an invalid-data error with
// the reader's message and position.
template <typename V>
IoResult<V> parse_record_file(std::string_view bytes, const json::Codec<V>& codec, const std::filesystem::path& path) {
    auto value = json::parse(bytes, codec);
    if (!value) return std::unexpected(IoError::invalid_data(value.error().text(), path));
    return std::move(*value);
}

// Renders a record file's text; a value that cannot be written becomes an
// invalid-data error with the writer's message.
template <typename V>
IoResult<std::string> render_record_file(const V& value, const json::Codec<V>& codec, json::Style style,
                                         const std::filesystem::path& path) {
    auto text = json::render(value, codec, style);
    if (!text) return std::unexpected(IoError::invalid_data(std::move(text.error()), path));
    return std::move(*text);
}

}  // namespace lumidock
