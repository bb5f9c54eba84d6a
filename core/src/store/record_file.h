#pragma once

// Reading and replacing the data store's record files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "store/json_record.h"

namespace lumidock {

// Replaces the file at `path` with `bytes`: the content goes to the file's
// name followed by ".tmp" (a leftover of that name is overwritten), is
// flushed to the disk, and is then moved onto the file, after which the
// folder is flushed too. A reader never sees a partly written file under the
// file's own name, and after a power cut the file holds either the old or
// the new content in full. When the move fails because the file at the path
// stands in the way (a file system that will not replace it, or a file held
// open elsewhere), that file (never a folder) is deleted and the move tried
// once more; on any other failure the old file and the temporary file stay
// as they are. A failed sync of the folder after a successful move is
// logged, not returned: the new content is in place by then.
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; std::nullopt when the file or a folder on its
// path does not exist. A file standing where a folder should be is an error.
IoResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates `folder` with all missing parents. Every folder that this creates
// is private to the user (mode 0700 on Linux): the data directory holds the
// TLS private key and the list of paired phones.
IoResult<void> create_private_folder(const std::filesystem::path& folder);

// Reads a record file whole: std::nullopt when it (or a folder on its path)
// does not exist; content the reader refuses becomes an invalid-data error
// with the reader's message and position.
template <typename V>
IoResult<std::optional<V>> read_record_file(const std::filesystem::path& path, const json::Codec<V>& codec) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<V>{};
    auto value = json::parse(**bytes, codec);
    if (!value) {
        const json::ReadError& refused = value.error();
        std::optional<IoError::RefusedAt> at;
        if (refused.line != 0) at = IoError::RefusedAt{refused.syntax, refused.line, refused.column};
        return std::unexpected(IoError::invalid_data(refused.text(), path, at));
    }
    return std::optional<V>(std::move(*value));
}

// Writes a record file whole through write_atomic, creating its folder
// first; a value that cannot be written becomes an invalid-data error with
// the writer's message, and nothing is written.
template <typename V>
IoResult<void> write_record_file(const std::filesystem::path& path, const V& value, const json::Codec<V>& codec,
                                 json::Style style) {
    if (auto created = create_private_folder(path.parent_path()); !created) return created;
    auto text = json::render(value, codec, style);
    if (!text) return std::unexpected(IoError::invalid_data(std::move(text.error()), path));
    return write_atomic(path, *text);
}

// The same, rendering into `scratch` and reusing its memory: for a file that
// is large and saved often.
template <typename V>
IoResult<void> write_record_file(const std::filesystem::path& path, const V& value, const json::Codec<V>& codec,
                                 json::Style style, std::string& scratch) {
    if (auto created = create_private_folder(path.parent_path()); !created) return created;
    auto rendered = json::render_into(scratch, value, codec, style);
    if (!rendered) return std::unexpected(IoError::invalid_data(std::move(rendered.error()), path));
    return write_atomic(path, scratch);
}

}  // namespace lumidock
