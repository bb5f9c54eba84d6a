#pragma once

// The records of announced, unfinished uploads, kept in "sessions.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "store/json_record.h"

namespace lumidock {

// An announced upload as the phone sends it (the body of POST "/uploads").
// Absent and null both mean none for the optional texts.
struct UploadRequest {
    std::string name;
    std::uint64_t size = 0;
    std::string hash;
    std::optional<std::string> capture_time;
    std::optional<std::string> mime;
    std::optional<std::string> album;
};

struct UploadSession {
    std::string id;  // 32 lower-case hex digits of a version-4 UUID
    std::string device_fp;
    std::string name;  // as announced, sanitised
    std::uint64_t size = 0;
    std::string hash;
    std::optional<std::string> capture_time;
    std::optional<std::string> mime;
    std::optional<std::string> album;
    std::uint64_t created_at = 0;     // Unix seconds
    std::uint64_t last_progress = 0;  // Unix seconds

    friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

// The path of "sessions.json" and the sessions in file order.
struct SessionStore {
    std::filesystem::path path;
    std::vector<UploadSession> sessions;
    // Sessions kept in memory only, left out of every save until they are
    // recorded: a small file is announced and finished within one request,
    // and writing its session twice would cost four syncs for nothing that
    // a phone was ever told.
    std::set<std::string, std::less<>> unrecorded{};
    // A save failed since the last one that succeeded: the file lacks a
    // change that memory holds, and the next keep_session_record writes even
    // when its own session has not changed.
    bool behind = false;
    // What the ids of new sessions are marked with (new_upload_id): the
    // data directory's own, so that its sweep tells its temporary files from
    // another data directory's in a shared target folder.
    std::string owner{};
};

inline constexpr std::uint64_t kSessionMaxAgeSeconds = 604800;

const json::Codec<UploadSession>& upload_session_codec();

// An empty store when the file (or a folder on its path) does not exist.
IoResult<SessionStore> load_sessions(const std::filesystem::path& path);
IoResult<void> save_sessions(const SessionStore& store);

// Appends a new session for the request (its name already sanitised) and
// saves. On a failed save the session stays in memory.
IoResult<UploadSession> create_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request,
                                       const platform::Clock& clock = platform::system_clock(),
                                       platform::RandomSource& random = platform::system_random());

// Appends a new session for the request like create_session, but keeps it
// in memory only (no write) until record_session: for an upload that may
// well be finished before anything about it needs to outlive the process.
UploadSession create_unrecorded_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request,
                                        const platform::Clock& clock = platform::system_clock(),
                                        platform::RandomSource& random = platform::system_random());

// Whether the session is kept in memory only.
bool is_unrecorded(const SessionStore& store, std::string_view upload_id);

// Makes a session kept in memory only part of the file, and saves. It
// counts as recorded only once the save succeeded: after a failed one it is
// still kept in memory only, and the next save of it is tried again.
IoResult<void> record_session(SessionStore& store, std::string_view upload_id);

// Brings the file up to date for a session that outlives the request
// ending now, before its answer goes out: a session kept in memory only is
// recorded, and `progress_at` (Unix seconds), when given, becomes its
// `last_progress`. Writes only when the file would change, or is behind
// after a failed save; a session that is gone writes nothing. The error of
// a failed write is returned, whatever was being written: an answer that
// acknowledges bytes must not go out on it.
IoResult<void> keep_session_record(SessionStore& store, std::string_view upload_id,
                                   std::optional<std::uint64_t> progress_at);

// Whether keep_session_record would write, for callers that save the trip
// to a blocking thread when it would not. Decided again by the keeping
// itself, as another request may have saved in between.
bool keep_would_write(const SessionStore& store, std::string_view upload_id, std::optional<std::uint64_t> progress_at);

// The first session of the device with the request's name, size and hash.
// Valid while the caller holds the store.
UploadSession* find_resumable_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request);
UploadSession* find_session(SessionStore& store, std::string_view upload_id);

// Takes the first session with this id out and saves; std::nullopt (and no
// write) when there is none. A session kept in memory only is taken out
// without a write.
IoResult<std::optional<UploadSession>> remove_session(SessionStore& store, std::string_view upload_id);

// Takes out every session idle for more than `max_age_seconds` and saves
// when there was one. A `last_progress` after `now` counts as no age.
IoResult<std::vector<UploadSession>> take_expired_sessions(SessionStore& store, std::uint64_t max_age_seconds,
                                                           std::uint64_t now_unix_seconds);

UploadSession copy_upload_session(const UploadSession& session);

// Seconds since the Unix epoch, fractions dropped; 0 before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

// 32 lower-case hex digits of a version-4 UUID: 60 random bits in its
// first half, and in its second half a mark of the random ones and `owner`
// (the data directory's own text). The id keeps the form that phones know,
// and the data directory that made it knows it by the id alone.
std::string new_upload_id(platform::RandomSource& random, std::string_view owner = {});

// Whether `id` is one that new_upload_id made for `owner`. Another owner's
// id, or an id made before ids were marked, is not (but for one chance in
// 2^62).
bool is_own_upload_id(std::string_view id, std::string_view owner);

}  // namespace lumidock
