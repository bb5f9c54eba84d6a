#include "service/messages.h"

#include "store/json_record.h"

namespace lumidock {

namespace {

// A flag that is written only when it is set.
json::Codec<bool> flag_when_true() {
    json::Codec<bool> c = json::bool_codec();
    c.absent = [](const bool& v) { return !v; };
    return c;
}

const json::Codec<PairRequest>& pair_request_codec() {
    static const auto codec = json::record<PairRequest>("PairRequest", {
        json::field("v", &PairRequest::v),
        json::field("token", &PairRequest::token),
        json::field("device_name", &PairRequest::device_name),
    });
    return codec;
}

const json::Codec<UploadRequest>& upload_request_codec() {
    static const auto codec = json::record<UploadRequest>("UploadRequest", {
        json::field("name", &UploadRequest::name),
        json::field("size", &UploadRequest::size),
        json::field("hash", &UploadRequest::hash),
        json::field("capture_time", &UploadRequest::capture_time),
        json::field("mime", &UploadRequest::mime),
        json::field("album", &UploadRequest::album),
    });
    return codec;
}

template <typename T>
std::expected<T, std::string> read_request(std::string_view body, const json::Codec<T>& codec) {
    auto value = json::parse(body, codec);
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
}

template <typename T>
std::string compact(const T& value, const json::Codec<T>& codec) {
    // These records hold only texts, numbers and flags, which always render.
    auto text = json::render(value, codec, json::Style::Compact);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::expected<PairRequest, std::string> read_pair_request(std::string_view body) {
    return read_request(body, pair_request_codec());
}

std::expected<UploadRequest, std::string> read_upload_request(std::string_view body) {
    return read_request(body, upload_request_codec());
}

std::string to_json(const PairResponse& body) {
    static const auto codec = json::record<PairResponse>("PairResponse", {
        json::field("device_name", &PairResponse::device_name),
        json::field("server_name", &PairResponse::server_name),
    });
    return compact(body, codec);
}

std::string to_json(const InfoResponse& body) {
    static const auto codec = json::record<InfoResponse>("InfoResponse", {
        json::field("stored_at", &InfoResponse::stored_at),
        json::field("v", &InfoResponse::v),
        json::field("server_name", &InfoResponse::server_name),
        json::field("free_space_bytes", &InfoResponse::free_space_bytes),
    });
    return compact(body, codec);
}

std::string to_json(const ManifestLine& body) {
    static const auto codec = json::record<ManifestLine>("ManifestLine", {
        json::field("name", &ManifestLine::name),
        json::field("size", &ManifestLine::size),
        json::field("hash", &ManifestLine::hash),
    });
    return compact(body, codec);
}

std::string to_json(const UploadResponse& body) {
    static const auto codec = json::record<UploadResponse>("UploadResponse", {
        json::field("upload_id", &UploadResponse::upload_id),
        json::field("offset", &UploadResponse::offset),
        json::field("duplicate", &UploadResponse::duplicate, flag_when_true()),
    });
    return compact(body, codec);
}

std::string to_json(const UploadStatusResponse& body) {
    static const auto codec = json::record<UploadStatusResponse>("UploadStatusResponse", {
        json::field("offset", &UploadStatusResponse::offset),
        json::field("size", &UploadStatusResponse::size),
    });
    return compact(body, codec);
}

std::string to_json(const ChunkResponse& body) {
    static const auto codec = json::record<ChunkResponse>("ChunkResponse", {
        json::field("stored", &ChunkResponse::stored),
        json::field("duplicate", &ChunkResponse::duplicate, flag_when_true()),
    });
    return compact(body, codec);
}

std::string to_json(const ErrorBody& body) {
    static const auto codec = json::record<ErrorBody>("ErrorBody", {
        json::field("error", &ErrorBody::error),
        json::field("message", &ErrorBody::message),
        json::field("offset", &ErrorBody::offset),
    });
    return compact(body, codec);
}

Response error_answer(const ApiError& error) { return json_answer(error.status, ErrorBody::of(error)); }

}  // namespace lumidock
