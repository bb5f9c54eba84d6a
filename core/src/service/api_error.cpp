#include "service/api_error.h"

#include <utility>

namespace lumidock {

namespace {

ApiError make(std::uint16_t status, std::string_view key, std::string message) {
    return ApiError{status, std::string(key), std::move(message), std::nullopt};
}

}  // namespace

ApiError ApiError::bad_request(std::string message) { return make(400, "bad_request", std::move(message)); }

ApiError ApiError::invalid_json(std::string_view fault) {
    return bad_request("Ungültiges JSON: " + std::string(fault));
}

ApiError ApiError::name_missing() { return bad_request("name fehlt"); }

ApiError ApiError::bad_hash() { return bad_request("hash muss ein base64url-kodierter BLAKE3-Hash sein"); }

ApiError ApiError::bad_upload_offset() { return bad_request("Header Upload-Offset fehlt oder ist ungültig"); }

ApiError ApiError::chunk_too_large(std::uint64_t announced_size) {
    return bad_request("Chunk überschreitet die angekündigte Größe von " + std::to_string(announced_size) + " Bytes");
}

ApiError ApiError::unsupported_version(std::uint64_t version) {
    return make(400, "unsupported_version", "Protokollversion " + std::to_string(version) + " wird nicht unterstützt.");
}

ApiError ApiError::not_paired() {
    return make(403, "not_paired", "Dieses Gerät ist mit diesem PC nicht verbunden.");
}

ApiError ApiError::bad_token() {
    return make(403, "bad_token", "Pairing-Code unbekannt, abgelaufen oder bereits verwendet.");
}

ApiError ApiError::unknown_upload() { return make(404, "unknown_upload", "Unbekannte Upload-Session."); }

ApiError ApiError::not_found() { return make(404, "not_found", "Unbekannter Endpunkt."); }

ApiError ApiError::offset_mismatch(std::uint64_t server_offset) {
    ApiError e = make(409, "offset_mismatch", "Server ist bei Offset " + std::to_string(server_offset) + ".");
    e.offset = server_offset;
    return e;
}

ApiError ApiError::busy() { return make(409, "busy", "Für diese Upload-Session läuft bereits eine Übertragung."); }

ApiError ApiError::hash_mismatch() {
    return make(422, "hash_mismatch", "Die empfangenen Daten stimmen nicht mit dem angekündigten Hash überein.");
}

ApiError ApiError::storage_unavailable(std::string_view text) {
    return make(500, "storage_unavailable", "Zielordner nicht beschreibbar: " + std::string(text));
}

ApiError ApiError::internal(std::string message) { return make(500, "internal", std::move(message)); }

ApiError ApiError::device_list_not_saved(const IoError& error) {
    return internal("Geräteliste nicht speicherbar: " + error.text());
}

ApiError ApiError::index_not_adopted(const IoError& error) {
    return internal("Index nicht übernehmbar: " + error.text());
}

ApiError ApiError::no_space() { return make(507, "no_space", "Auf dem PC ist nicht genug freier Speicherplatz."); }

ApiError ApiError::from_io(const IoError& error) { return internal(error.text()); }

}  // namespace lumidock
