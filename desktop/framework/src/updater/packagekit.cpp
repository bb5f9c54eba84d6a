// PackageKit over GDBus: one transaction that installs one local file.

#include "updater/packagekit.h"

#include "firewalld/system_bus.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

namespace lumidock::framework {

namespace {

constexpr const char* kBusName = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
// Starting the daemon on demand can take a while.
constexpr int kCallTimeoutMs = 60000;
// PackageKit's exit and error enumerations (the values of its D-Bus API).
constexpr guint32 kExitSuccess = 1;

using Cause = InstallFailure::Cause;

InstallStatus failed(Cause cause, std::string text) { return std::unexpected(InstallFailure{cause, std::move(text)}); }

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// What a failed call says about the daemon: not there, gone during the
// call, or a refusal of the call itself.
Cause call_failure_cause(const GError* error) {
    if (error == nullptr) return Cause::InstallerFailed;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return Cause::InstallerAbsent;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED))
        return Cause::InstallerStopped;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return Cause::InstallerTimedOut;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
        return Cause::Declined;
    return Cause::InstallerFailed;
}

std::string error_text(GError* error) {
    if (error == nullptr) return "unknown error";
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

std::unique_ptr<GDBusConnection, ObjectDeleter> system_bus(std::string& failure) {
    return std::unique_ptr<GDBusConnection, ObjectDeleter>(open_system_bus(failure));
}

Variant call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type,
                 std::string& failure) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
    if (reply == nullptr) failure = error_text(error);
    return Variant(reply);
}

std::string error_name(guint32 code) {
    switch (code) {
        case 13: return "dependencies cannot be satisfied";
        case 17: return "cancelled";
        case 29: return "local install failed";
        case 35: return "file conflicts";
        case 36: return "package conflicts";
        case 38: return "invalid package file";
        case 40: return "package corrupt";
        case 45: return "incompatible architecture";
        case 48: return "not authorized";
        case 56: return "package failed to configure";
        case 58: return "package failed to install";
        default: return fmt::format("error {}", code);
    }
}

// Whose the fault is, by PackageKit's error code: the package's own, a
// person's answer, or the installer's.
Cause error_cause(guint32 code) {
    switch (code) {
        case 13: return Cause::MissingDependencies;
        // Not authorized: declined, or polkit had nobody to ask (PackageKit
        // reports both alike); cancelled: the prompt was closed.
        case 17:
        case 48: return Cause::Declined;
        case 29:  // local install failed
        case 35:  // file conflicts
        case 36:  // package conflicts
        case 38:  // invalid package file
        case 40:  // package corrupt
        case 45:  // incompatible architecture
        case 56:  // package failed to configure
        case 58:  // package failed to install
            return Cause::PackageRefused;
        default: return Cause::InstallerFailed;
    }
}

// What the transaction's signals said.
struct Outcome {
    std::optional<std::string> error;
    Cause error_cause = Cause::InstallerFailed;
    std::optional<guint32> exit;
    bool installer_gone = false;
    GMainContext* context = nullptr;
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer user) {
    auto* outcome = static_cast<Outcome*>(user);
    if (g_str_equal(signal, "ErrorCode") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 code = 0;
        const gchar* details = nullptr;
        g_variant_get(parameters, "(u&s)", &code, &details);
        // The first error is the cause; later ones follow from it.
        if (!outcome->error) {
            outcome->error = fmt::format("{} ({})", details, error_name(code));
            outcome->error_cause = error_cause(code);
        }
    } else if (g_str_equal(signal, "Finished") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 exit = 0;
        guint32 runtime = 0;
        g_variant_get(parameters, "(uu)", &exit, &runtime);
        outcome->exit = exit;
    }
    g_main_context_wakeup(outcome->context);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer user) {
    auto* outcome = static_cast<Outcome*>(user);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_str_equal(name, kBusName) && new_owner[0] == '\0') outcome->installer_gone = true;
    g_main_context_wakeup(outcome->context);
}

gboolean on_deadline(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

bool packagekit_available() {
    std::string failure;
    auto bus = system_bus(failure);
    if (!bus) return false;
    Variant owned = call_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", kBusName), "(b)", failure);
    if (owned) {
        gboolean has = FALSE;
        g_variant_get(owned.get(), "(b)", &has);
        if (has) return true;
    }
    Variant activatable = call_bus(bus.get(), "ListActivatableNames", nullptr, "(as)", failure);
    if (!activatable) return false;
    GVariantIter* names = nullptr;
    g_variant_get(activatable.get(), "(as)", &names);
    const gchar* name = nullptr;
    bool found = false;
    while (g_variant_iter_loop(names, "&s", &name))
        if (g_str_equal(name, kBusName)) found = true;
    g_variant_iter_free(names);
    return found;
}

InstallStatus install_with_packagekit(const std::filesystem::path& deb, std::chrono::seconds deadline) {
    std::string failure;
    auto bus = system_bus(failure);
    if (!bus) return failed(Cause::InstallerAbsent, "the system bus cannot be reached: " + failure);

    GError* error = nullptr;
    Variant created(g_dbus_connection_call_sync(bus.get(), kBusName, kPath, kInterface, "CreateTransaction", nullptr,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &error));
    if (!created) {
        const Cause cause = call_failure_cause(error);
        return failed(cause, "PackageKit: " + error_text(error));
    }
    const gchar* transaction_path = nullptr;
    g_variant_get(created.get(), "(&o)", &transaction_path);
    const std::string transaction(transaction_path);

    // Only the daemon itself may speak for the transaction: a signal of the
    // same name from any other peer on the bus is not listened to.
    Variant owner = call_bus(bus.get(), "GetNameOwner", g_variant_new("(s)", kBusName), "(s)", failure);
    if (!owner) return failed(Cause::InstallerStopped, "PackageKit: " + failure);
    const gchar* owner_name = nullptr;
    g_variant_get(owner.get(), "(&s)", &owner_name);
    const std::string daemon(owner_name);

    // The signals arrive in a context of this thread's own, so that waiting
    // here does not depend on any other loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Outcome outcome;
    outcome.context = context;
    const guint transaction_signals =
        g_dbus_connection_signal_subscribe(bus.get(), daemon.c_str(), kTransaction, nullptr, transaction.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &outcome, nullptr);
    const guint owner_signals = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &outcome, nullptr);

    auto finish = [&](InstallStatus status) {
        g_dbus_connection_signal_unsubscribe(bus.get(), transaction_signals);
        g_dbus_connection_signal_unsubscribe(bus.get(), owner_signals);
        // Callbacks already queued in the context still point at `outcome`.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return status;
    };

    // Interactive: PackageKit lets polkit ask the administrator.
    const gchar* hints[] = {"interactive=true", nullptr};
    Variant hinted(g_dbus_connection_call_sync(bus.get(), kBusName, transaction.c_str(), kTransaction, "SetHints",
                                               g_variant_new("(^as)", hints), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               kCallTimeoutMs, nullptr, &error));
    if (!hinted) g_clear_error(&error);  // the hints only help; the install goes on

    // No flag: not "only trusted", since the local file comes from no
    // repository (its minisign signature was checked before); neither
    // reinstall nor downgrade, which would install what is not newer.
    const std::string file = deb.string();
    const gchar* files[] = {file.c_str(), nullptr};
    Variant called(g_dbus_connection_call_sync(bus.get(), kBusName, transaction.c_str(), kTransaction, "InstallFiles",
                                               g_variant_new("(t^as)", static_cast<guint64>(0), files), nullptr,
                                               G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, kCallTimeoutMs,
                                               nullptr, &error));
    if (!called) {
        const Cause cause = call_failure_cause(error);
        return finish(failed(cause, "PackageKit: " + error_text(error)));
    }

    bool timed_out = false;
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(deadline.count()));
    g_source_set_callback(timer, on_deadline, &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!outcome.exit && !outcome.installer_gone && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    if (outcome.exit && *outcome.exit == kExitSuccess) return finish({});
    if (outcome.error) return finish(failed(outcome.error_cause, *outcome.error));
    if (outcome.exit)
        return finish(failed(Cause::InstallerFailed, fmt::format("the transaction ended with exit code {}", *outcome.exit)));
    if (outcome.installer_gone)
        return finish(failed(Cause::InstallerStopped, "PackageKit stopped during the installation"));
    return finish(failed(Cause::InstallerTimedOut, fmt::format("no answer within {} s", deadline.count())));
}

}  // namespace lumidock::framework
