#pragma once

// Owning holders for the GLib values that the facilities pass around.

#include <memory>
#include <string>

#include <glib-object.h>

namespace lumidock::framework::facilities {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GObjectDeleter {
    void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// A GError out-parameter that frees what it holds.
class GErrorPtr {
public:
    GErrorPtr() = default;
    ~GErrorPtr() { g_clear_error(&error_); }
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    GError* operator->() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    std::string message() const { return error_ != nullptr ? error_->message : "unknown error"; }

private:
    GError* error_ = nullptr;
};

}  // namespace lumidock::framework::facilities
