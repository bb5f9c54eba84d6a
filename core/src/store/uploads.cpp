/*
 * Holds unfinished upload sessions in a vector and mirrors them into one JSON file, rewriting the
 * whole list on each save. A session enters through create_session, which saves at once, or
 * create_unrecorded_session, which writes nothing until keep_session_record or record_session
 * brings it into the file. It leaves through remove_session or take_expired_sessions. The
 * `unrecorded` set filters what save_sessions writes, and save_tracked notes in `behind` whether
 * that write reached the disk. Nothing here locks the store, so calls that change one store must
 * not overlap.
 */
#include "store/uploads.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <blake3.h>

#include "store/record_file.h"

namespace lumidock {
namespace {

// Built on first use, so the codec it wraps is ready whatever order the program's statics are set
// up in.
const json::Codec<std::vector<UploadSession>>& session_list_codec() {
    static const auto codec = json::list_of(upload_session_codec());
    return codec;
}

}  // namespace

// The quoted keys are the file's format. A member can be renamed freely, but a changed key changes
// what is written to the file and looked for in it.
const json::Codec<UploadSession>& upload_session_codec() {
    static const auto codec = json::record<UploadSession>("UploadSession", {
                                                                               json::field("id", &UploadSession::id),
                                                                               json::field("device_fp", &UploadSession::device_fp),
                                                                               json::field("name", &UploadSession::name),
                                                                               json::field("size", &UploadSession::size),
                                                                               json::field("hash", &UploadSession::hash),
                                                                               json::field("capture_time", &UploadSession::capture_time),
                                                                               json::field("mime", &UploadSession::mime),
                                                                               json::field("album", &UploadSession::album),
                                                                               json::field("created_at", &UploadSession::created_at),
                                                                               json::field("last_progress", &UploadSession::last_progress),
                                                                           });
    return codec;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
    // Floor rounds towards the past: 1.9 s gives 1, and half a second before the epoch gives -1,
    // which the next line turns into 0. Without that check the cast would make a huge number of
    // it.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {

// Indexed by a half byte, 0 to 15. The letters have to stay lower-case, as is_own_upload_id
// refuses upper-case ones.
constexpr char kHexDigits[] = "0123456789abcdef";

// The second half of an owner's id for its first half: the first 8 bytes of
// BLAKE3 over the owner's text and the first half, with the UUID's variant
// bits.
std::array<std::uint8_t, 8> upload_id_mark(std::span<const std::uint8_t, 8> first_half, std::string_view owner) {
    blake3_hasher hasher;
    // The context text is part of the result: with another text, ids already given out would no
    // longer be known as the owner's own.
    blake3_hasher_init_derive_key(&hasher, "Lumidock upload id mark, one per data directory");
    const std::uint64_t owner_length = owner.size();
    // The length goes in ahead of the text, so that where the owner ends and the first half begins
    // is part of what is hashed.
    blake3_hasher_update(&hasher, &owner_length, sizeof owner_length);
    blake3_hasher_update(&hasher, owner.data(), owner.size());
    blake3_hasher_update(&hasher, first_half.data(), first_half.size());
    std::array<std::uint8_t, 8> mark{};
    blake3_hasher_finalize(&hasher, mark.data(), mark.size());
    // Keeps the low six bits and sets the top two to 10, so 0x12 becomes 0x92 and 0xFF becomes
    // 0xBF. That leaves 62 bits of hash in the mark.
    mark[0] = static_cast<std::uint8_t>((mark[0] & 0x3F) | 0x80);
    return mark;
}

}  // namespace

std::string new_upload_id(platform::RandomSource& random, std::string_view owner) {
    std::array<std::uint8_t, 16> bytes{};
    random.fill(std::span(bytes).first<8>());
    // The version digit takes the high half of this byte: 0xAB becomes 0x4B. It must be set before
    // the mark is computed, because is_own_upload_id computes the mark from the first half as it
    // stands in the id.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    const auto mark = upload_id_mark(std::span(bytes).first<8>(), owner);
    std::copy(mark.begin(), mark.end(), bytes.begin() + 8);
    std::string id;
    id.reserve(32);
    for (const auto b : bytes) {
        id += kHexDigits[b >> 4];
        id += kHexDigits[b & 0x0F];
    }
    return id;
}

// Decodes the id and computes the mark again from its first half, so it needs no list of sessions
// and also answers for an id whose session is long gone. Text of another length or with other
// characters is simply not an own id.
bool is_own_upload_id(std::string_view id, std::string_view owner) {
    if (id.size() != 32) return false;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int high = digit(id[2 * i]);
        const int low = digit(id[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the high half: "a3" gives 10 and 3, so 0xA3.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    const auto mark = upload_id_mark(std::span(bytes).first<8>(), owner);
    return std::equal(mark.begin(), mark.end(), bytes.begin() + 8);
}

// A read error is passed on instead of being taken for an empty list, which the next save would
// write over the file. The owner is not in the file: the caller sets it before new ids are to
// carry its mark.
IoResult<SessionStore> load_sessions(const std::filesystem::path& path) {
    auto sessions = read_record_file(path, session_list_codec());
    if (!sessions) return std::unexpected(sessions.error());
    return SessionStore{path, std::move(*sessions).value_or(std::vector<UploadSession>{})};
}

// Takes the store as const and so leaves `behind` alone; changes made in this file are saved
// through save_tracked instead.
IoResult<void> save_sessions(const SessionStore& store) {
    if (store.unrecorded.empty()) {
        return write_record_file(store.path, store.sessions, session_list_codec(), json::Style::Compact);
    }
    // The codec writes a whole vector, so sessions kept in memory only are left out by copying the
    // others, in their order.
    std::vector<UploadSession> recorded;
    recorded.reserve(store.sessions.size());
    for (const UploadSession& s : store.sessions) {
        if (!store.unrecorded.contains(s.id)) recorded.push_back(s);
    }
    return write_record_file(store.path, recorded, session_list_codec(), json::Style::Compact);
}

namespace {

// Every save that changes the store goes through here, so that the store
// knows when its file is behind.
IoResult<void> save_tracked(SessionStore& store) {
    auto saved = save_sessions(store);
    // A success clears the flag whatever failed before, since each save writes the full list and
    // not just the latest change.
    store.behind = !saved.has_value();
    return saved;
}

UploadSession new_session(std::string_view device_fp, const UploadRequest& request, const platform::Clock& clock,
                          platform::RandomSource& random, std::string_view owner) {
    // Read once, so that a new session starts with equal creation and progress times.
    const std::uint64_t now = unix_seconds(clock.now());
    UploadSession session;
    session.id = new_upload_id(random, owner);
    session.device_fp = std::string(device_fp);
    session.name = request.name;
    session.size = request.size;
    session.hash = request.hash;
    session.capture_time = request.capture_time;
    session.mime = request.mime;
    session.album = request.album;
    session.created_at = now;
    session.last_progress = now;
    return session;
}

}  // namespace

UploadSession create_unrecorded_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request,
                                        const platform::Clock& clock, platform::RandomSource& random) {
    UploadSession session = new_session(device_fp, request, clock, random, store.owner);
    store.sessions.push_back(session);
    // The mark goes in together with the session; without it the next save for any other session
    // would write this one too.
    store.unrecorded.insert(session.id);
    return session;
}

bool is_unrecorded(const SessionStore& store, std::string_view upload_id) {
    return store.unrecorded.contains(upload_id);
}

IoResult<void> record_session(SessionStore& store, std::string_view upload_id) {
    const auto it = store.unrecorded.find(upload_id);
    // Already recorded, or unknown: the list is saved all the same, which is how
    // keep_session_record writes a changed time.
    if (it == store.unrecorded.end()) return save_tracked(store);
    // Taken out of the set for the save only: the session is part of the
    // file once the file is on the disk, not before.
    auto node = store.unrecorded.extract(it);
    auto saved = save_tracked(store);
    // The extracted node still owns the id, so putting it back allocates nothing.
    if (!saved) store.unrecorded.insert(std::move(node));
    return saved;
}

bool keep_would_write(const SessionStore& store, std::string_view upload_id, std::optional<std::uint64_t> progress_at) {
    const auto it = std::find_if(store.sessions.begin(), store.sessions.end(),
                                 [&](const UploadSession& s) { return s.id == upload_id; });
    if (it == store.sessions.end()) return false;
    // True even without a progress time, as the file has no trace of this session yet.
    if (store.unrecorded.contains(upload_id)) return true;
    // The record holds whole seconds: when it already says this second
    // (requests of one upload that end within a second), writing it again
    // would write the same bytes.
    return store.behind || (progress_at && it->last_progress != *progress_at);
}

IoResult<void> keep_session_record(SessionStore& store, std::string_view upload_id,
                                   std::optional<std::uint64_t> progress_at) {
    if (!keep_would_write(store, upload_id, progress_at)) return {};
    // Not null here: keep_would_write has just found the same id in the same store.
    UploadSession* session = find_session(store, upload_id);
    // Set before the save so that the file gets it. If the save fails, memory keeps the new time
    // and `behind` is set, so another call with the same second still writes.
    if (progress_at) session->last_progress = *progress_at;
    return record_session(store, upload_id);
}

IoResult<UploadSession> create_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request,
                                       const platform::Clock& clock, platform::RandomSource& random) {
    UploadSession session = new_session(device_fp, request, clock, random, store.owner);
    // Not marked as unrecorded, so after a failed save the next successful one writes this session
    // as well.
    store.sessions.push_back(session);
    if (auto saved = save_tracked(store); !saved) return std::unexpected(saved.error());
    return session;
}

// Capture time, mime and album do not count for a match, and sessions kept in memory only are
// found too. The pointer leads into the vector: adding or removing a session makes it invalid.
UploadSession* find_resumable_session(SessionStore& store, std::string_view device_fp, const UploadRequest& request) {
    const auto it = std::find_if(store.sessions.begin(), store.sessions.end(), [&](const UploadSession& s) {
        return s.device_fp == device_fp && s.name == request.name && s.size == request.size && s.hash == request.hash;
    });
    return it == store.sessions.end() ? nullptr : &*it;
}

UploadSession* find_session(SessionStore& store, std::string_view upload_id) {
    const auto it = std::find_if(store.sessions.begin(), store.sessions.end(),
                                 [&](const UploadSession& s) { return s.id == upload_id; });
    return it == store.sessions.end() ? nullptr : &*it;
}

// `upload_id` must not be a view of the stored session's own id, as it is read again after that
// session is erased.
IoResult<std::optional<UploadSession>> remove_session(SessionStore& store, std::string_view upload_id) {
    const auto it = std::find_if(store.sessions.begin(), store.sessions.end(),
                                 [&](const UploadSession& s) { return s.id == upload_id; });
    if (it == store.sessions.end()) return std::optional<UploadSession>{};
    UploadSession removed = std::move(*it);
    store.sessions.erase(it);
    // The file never held this session, so there is nothing to write, and `behind` stays as it
    // was.
    if (const auto mark = store.unrecorded.find(upload_id); mark != store.unrecorded.end()) {
        store.unrecorded.erase(mark);
        return std::optional<UploadSession>(std::move(removed));
    }
    // After a failed save the session is gone from memory but still in the file, and `behind`
    // stays set until a later save succeeds.
    if (auto saved = save_tracked(store); !saved) return std::unexpected(saved.error());
    return std::optional<UploadSession>(std::move(removed));
}

IoResult<std::vector<UploadSession>> take_expired_sessions(SessionStore& store, std::uint64_t max_age_seconds,
                                                           std::uint64_t now_unix_seconds) {
    std::vector<UploadSession> expired;
    std::vector<UploadSession> kept;
    for (auto& s : store.sessions) {
        // A clock set back makes a session look younger, never negative-aged.
        const std::uint64_t age = now_unix_seconds > s.last_progress ? now_unix_seconds - s.last_progress : 0;
        // Unmarked before the next line moves the session, and its id, away. Only an age above the
        // limit expires: at a limit of 604800, an age of 604800 is kept and 604801 is taken out.
        if (age > max_age_seconds) store.unrecorded.erase(s.id);
        (age > max_age_seconds ? expired : kept).push_back(std::move(s));
    }
    // Needed even when nothing expired, since the loop has moved the sessions out of the store.
    store.sessions = std::move(kept);
    if (expired.empty()) return expired;
    if (auto saved = save_tracked(store); !saved) return std::unexpected(saved.error());
    return expired;
}

UploadSession copy_upload_session(const UploadSession& session) { return session; }

}  // namespace lumidock
