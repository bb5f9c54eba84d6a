#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumidock {

// Byte limit that every stored file name is cut to.
inline constexpr std::size_t kFileNameLimit = 200;
// Byte limit of device and album folder names.
inline constexpr std::size_t kFolderNameLimit = 64;
// Highest collision number tried before a placement gives up.
inline constexpr unsigned kMaxCollisionNumber = 10000;

// The name of a file whose phone-side name leaves nothing usable.
inline constexpr std::string_view kUnnamedFile = "unnamed";
// The name of a device or album folder whose text leaves nothing usable.
inline constexpr std::string_view kUnnamedFolder = "Ger\xC3\xA4t";

// The characters that set or end a direction run (ALM, LRM, RLM, the
// embeddings, overrides and isolates with their closing marks). A phone's
// name holding them could reverse the words shown around it, in our windows
// and in a file manager alike, so names from phones never keep them.
bool is_bidi_control(char32_t c);

// The text without bidirectional controls; invalid UTF-8 becomes U+FFFD.
std::string drop_bidi_controls(std::string_view text);

// Drops control characters (C0, DEL and C1) and bidirectional controls and
// replaces the characters that Windows forbids in names (" * : < > ? |) by
// "_". Everything else, any script or emoji included, is kept. Invalid UTF-8
// becomes U+FFFD first.
std::string filter_name_chars(std::string_view text);

// Makes a name from a phone safe to create on any volume: the last path
// component only, filtered, trimmed, without trailing dots and blanks, never a
// reserved device name, at most `limit` bytes cut at a character boundary.
// Never empty.
std::string sanitize_file_name(std::string_view text, std::size_t limit);

// A device's display name or an album as a folder name: white space runs
// collapsed to one blank, then sanitised like a file name with the folder
// limit. Never empty, and never one of the system's own temporary folder
// names, so that a device folder can not take over the upload area.
std::string sanitize_folder_name(std::string_view text);

// The n-th alternative (n from 2) for a name that is taken:
// "IMG_1.jpg" -> "IMG_1 (2).jpg", ".nomedia" -> ".nomedia (2)".
std::string collision_name(std::string_view name, unsigned n);

}  // namespace lumidock
