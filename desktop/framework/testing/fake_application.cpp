/*
 * Simulates the application on the test's thread without a display: calls append to record
 * vectors, and hooks run as plain function calls while the test drives. Posted work waits in
 * queue_ until pump or pump_until takes it; exit goes through that queue, then deliver_run_event
 * asks the run-event hook and settles exited_with_. Windows live twice, as a live slot in windows_
 * and as a lasting entry in records_ found by index. One non-recursive mutex_ guards the queue and
 * the records, so it is released before hooks, handlers or posted functions run, as these may call
 * straight back in.
 */
#include "testing/fake_application.h"

#include <algorithm>

namespace lumidock::framework::testing {

// ----- PendingReply ------------------------------------------------------------

bool PendingReply::ready() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

// Gives nullopt on timeout, and returns at once when the reply is already there. It blocks the
// calling thread, so a reply that depends on queued work cannot arrive while the pumping thread
// sits here.
std::optional<CommandResult> PendingReply::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
}

std::optional<CommandResult> PendingReply::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void PendingReply::set(CommandResult result) {
    {
        std::lock_guard lock(mutex_);
        if (result_) return;  // a second reply is dropped, as the bridge does
        result_ = std::move(result);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
}

// ----- windows and tray ------------------------------------------------------------

class FakeApplication::FakeWindow : public Window {
public:
    FakeWindow(FakeApplication& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    Status show() override {
        return touch([](WindowRecord& r) { ++r.show_calls; });
    }
    Status unminimize() override {
        return touch([](WindowRecord& r) {
            ++r.unminimize_calls;
            r.minimized = false;
        });
    }
    Status set_focus() override {
        return touch([](WindowRecord& r) { ++r.focus_calls; });
    }
    Status set_title(const std::string& title) override {
        return touch([&](WindowRecord& r) { r.title = title; });
    }
    Status close() override {
        // Checked before the call because the label may since belong to a newer window; a stale
        // handle must not close that one.
        if (destroyed_) return std::unexpected(std::string("the window is closed"));
        app_.destroy_window(label_, true);
        return {};
    }

    // Set by destroy_window. Handles held by the shell outlive the slot, and this flag turns their
    // later calls into errors. It is read without the lock, so it stays on the test's thread.
    bool destroyed_ = false;
    // Index into records_, filled in by create_window. It stays valid because records_ only grows;
    // clear_records leaves that vector alone.
    std::size_t record_ = 0;

private:
    // Shared path of the recording setters: refuses a destroyed window, then applies the change to
    // its record under the lock. The change must not call back into the application, which would
    // lock the same mutex again.
    template <typename F>
    Status touch(F&& change) {
        if (destroyed_) return std::unexpected(std::string("the window is closed"));
        std::lock_guard lock(app_.mutex_);
        change(app_.records_[record_]);
        return {};
    }

    FakeApplication& app_;
    std::string label_;
};

class FakeApplication::FakeTray : public Tray {
public:
    explicit FakeTray(FakeApplication& app) : app_(app) {}

    Status set_icon(const RgbaImage& image) override {
        std::lock_guard lock(app_.mutex_);
        // tray_record_ can be dereferenced unchecked: create_tray fills it before it makes the
        // FakeTray, and nothing resets it.
        app_.tray_record_->icon = image;
        ++app_.tray_record_->icon_sets;
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        std::lock_guard lock(app_.mutex_);
        app_.tray_record_->tooltip = text;
        return {};
    }
    Status set_menu_text(const std::string& entry_id, const std::string& text) override {
        std::lock_guard lock(app_.mutex_);
        // The first entry with a matching id wins. Separators are skipped even if their id
        // matches, and an unknown id changes nothing and returns an error.
        for (auto& entry : app_.tray_record_->menu) {
            if (!entry.separator && entry.id == entry_id) {
                entry.text = text;
                return {};
            }
        }
        return std::unexpected("no menu entry " + entry_id);
    }

private:
    FakeApplication& app_;
};

// ----- FakeApplication ----------------------------------------------------------------

std::string FakeApplication::unknown_command_text(const std::string& command) {
    return framework::unknown_command_text(command);
}

FakeApplication::FakeApplication(AppHooks hooks, std::vector<std::string> args)
    : hooks_(std::move(hooks)), args_(std::move(args)) {}

// Work still queued is dropped without being run.
FakeApplication::~FakeApplication() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
}

const std::vector<std::string>& FakeApplication::args() const { return args_; }

// False means fn was not queued and will not run. On success the notify wakes a pump_until that is
// waiting on an empty queue.
bool FakeApplication::post_to_main(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        queue_.push_back(std::move(fn));
    }
    posted_.notify_all();
    return true;
}

void FakeApplication::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    emitted_.push_back(EmittedEvent{std::nullopt, event, payload});
}

void FakeApplication::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    emitted_.push_back(EmittedEvent{label, event, payload});
}

void FakeApplication::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // Recorded at the call, before the handler has a say: a request that is later prevented
        // still shows in exit_requests, while exited_with stays empty.
        exit_requests_.push_back(code);
    }
    post_to_main([this, code] { deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, code}); });
}

std::expected<std::shared_ptr<Window>, std::string> FakeApplication::create_window(const WindowOptions& options,
                                                                                   WindowEventHandler on_event) {
    // An injected error comes before the duplicate check and leaves no record behind.
    if (window_error_) return std::unexpected(*window_error_);
    auto existing = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.first == options.label; });
    if (existing != windows_.end()) {
        return std::unexpected("a window labelled " + options.label + " already exists");
    }
    auto window = std::make_shared<FakeWindow>(*this, options.label);
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        index = records_.size();
        // The index is taken under the same lock as the push, so it names exactly this entry. A
        // label used twice in turn gets two entries, for example 0 and 1.
        records_.push_back(WindowRecord{options, options.title});
    }
    window->record_ = index;
    windows_.emplace_back(options.label, WindowSlot{window, std::move(on_event), index});
    return window;
}

std::shared_ptr<Window> FakeApplication::window(const std::string& label) {
    for (auto& [name, slot] : windows_) {
        if (name == label) return slot.window;
    }
    return nullptr;
}

std::expected<std::shared_ptr<Tray>, std::string> FakeApplication::create_tray(TrayOptions options) {
    if (tray_error_) return std::unexpected(*tray_error_);
    if (tray_) return std::unexpected(std::string("a tray icon already exists"));
    {
        std::lock_guard lock(mutex_);
        // Copied out of options before the move below empties them. The record holds what tests
        // read; tray_options_ keeps the callbacks that the driving methods call.
        tray_record_ = TrayRecord{options.id, options.icon, options.tooltip, options.menu, options.menu_on_left_click, 0};
    }
    tray_options_ = std::move(options);
    tray_ = std::make_shared<FakeTray>(*this);
    return tray_;
}

void FakeApplication::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(Notification{title, body});
}

void FakeApplication::show_message(const std::string& title, const std::string& message, MessageKind kind) {
    std::lock_guard lock(mutex_);
    message_boxes_.push_back(MessageBox{title, message, kind});
}

void FakeApplication::show_message_and_exit(const std::string& title, const std::string& message, int code) {
    {
        std::lock_guard lock(mutex_);
        message_boxes_.push_back(MessageBox{title, message, MessageKind::Error});
    }
    exit(code);
}

Status FakeApplication::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    // With an injected error the path is not recorded, so opened_paths lists only successful
    // opens. open_url works the same way.
    if (opener_error_) return std::unexpected(*opener_error_);
    opened_paths_.push_back(path);
    return {};
}

Status FakeApplication::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (opener_error_) return std::unexpected(*opener_error_);
    opened_urls_.push_back(url);
    return {};
}

Status FakeApplication::enable_autostart() {
    std::lock_guard lock(mutex_);
    if (autostart_error_) return std::unexpected(*autostart_error_);
    autostart_ = true;
    return {};
}

Status FakeApplication::disable_autostart() {
    std::lock_guard lock(mutex_);
    // A failed call leaves the flag as it was. autostart_enabled does not look at the injected
    // error and still reports the last successful change.
    if (autostart_error_) return std::unexpected(*autostart_error_);
    autostart_ = false;
    return {};
}

bool FakeApplication::autostart_enabled() {
    std::lock_guard lock(mutex_);
    return autostart_;
}

namespace {

// The default when a test sets no factory: endpoints are accepted, and the failure comes only from
// build.
class UnavailableUpdaterBuilder : public UpdaterBuilder {
public:
    Status set_endpoints(std::vector<std::string>) override { return {}; }
    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        return std::unexpected(std::string("no updater in this test"));
    }
};

}  // namespace

std::unique_ptr<UpdaterBuilder> FakeApplication::updater_builder() {
    if (updater_factory_) return updater_factory_();
    return std::make_unique<UnavailableUpdaterBuilder>();
}

// ----- driving -------------------------------------------------------------------------

Status FakeApplication::run_setup() {
    if (!hooks_.setup) return {};
    return hooks_.setup(*this);
}

// Takes one item per lock and runs it unlocked, so an item can post more. If A is queued and posts
// B, both run in this call and it returns 2. Work that keeps reposting itself would keep this loop
// from returning.
std::size_t FakeApplication::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

// The condition is tested after each pump, so only a post or the deadline triggers another look; a
// change made by another thread without posting is noticed at the deadline. The timeout bounds the
// waiting, not the time that the work itself takes.
bool FakeApplication::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
            // pump takes the same mutex, so it must be free here. This last pass picks up work
            // that was posted just as the wait ran out.
            lock.unlock();
            pump();
            return done();
        }
    }
}

void FakeApplication::stop_signal(int signal) {
    // A hook replaces the default completely; no exit request follows unless the hook makes one.
    if (hooks_.on_stop_signal) return hooks_.on_stop_signal(*this, signal);
    exit(0);
}

void FakeApplication::display_lost(const std::string& how) {
    if (hooks_.on_display_lost) hooks_.on_display_lost(*this, how);
    deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, 0});
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        // Still empty here means that the handler prevented the request. The code is then forced
        // to 0 and Exit delivered below; if the request was allowed, deliver_run_event has already
        // sent Exit and it must not come twice.
        if (!exited_with_) {
            exited_with_ = 0;
            refused = true;
        }
    }
    // Without a display the process ends all the same.
    if (refused) deliver_run_event(RunEvent{RunEvent::Kind::Exit, 0});
}

void FakeApplication::second_instance(std::vector<std::string> args, std::string cwd) {
    if (hooks_.on_second_instance) hooks_.on_second_instance(*this, std::move(args), std::move(cwd));
}

std::shared_ptr<PendingReply> FakeApplication::invoke(const std::string& label, const std::string& command, Json args) {
    auto pending = std::make_shared<PendingReply>();
    // The reply callback shares ownership of the pending reply, so a task may answer long after
    // this call has returned, even if the test dropped its copy.
    Invocation invocation{label, command, args.is_null() ? Json::object() : std::move(args),
                          [pending](CommandResult result) { pending->set(std::move(result)); }};
    bool taken = hooks_.invoke && hooks_.invoke(invocation);
    // A missing handler counts as a decline. If a handler replied and still declined, its own
    // reply stands, since the first one set is kept.
    if (!taken) pending->set(std::unexpected(unknown_command_text(command)));
    return pending;
}

std::optional<CommandResult> FakeApplication::invoke_and_wait(const std::string& label, const std::string& command,
                                                              Json args, std::chrono::milliseconds timeout) {
    auto pending = invoke(label, command, std::move(args));
    // A reply sent from another thread does not post to the queue; wake up
    // now and then to look at it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pending->ready()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // At most 5 ms per round: with 12 ms left the slice is 5 ms, with 3.7 ms left the cast
        // cuts it to 3. Below 1 ms it becomes 0, and the loop just pumps and checks until the
        // deadline.
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5));
        pump_until([&] { return pending->ready(); }, std::chrono::duration_cast<std::chrono::milliseconds>(slice));
    }
    return pending->result();
}

void FakeApplication::destroy_window(const std::string& label, bool close_requested) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.first == label; });
    if (it == windows_.end()) return;
    // Moved out and erased before the handler runs, so window(label) already gives nullptr there
    // and the label is free for a new window. The local slot keeps the window and its handler
    // alive until the end, including the label reference that close passes in.
    WindowSlot slot = std::move(it->second);
    windows_.erase(it);
    slot.window->destroyed_ = true;
    {
        std::lock_guard lock(mutex_);
        records_[slot.record].open = false;
        closed_.push_back(label);
    }
    if (slot.handler) {
        if (close_requested) slot.handler(WindowEvent::CloseRequested);
        slot.handler(WindowEvent::Destroyed);
    }
    // Checked after the handlers: one that opens a replacement window prevents this request.
    if (windows_.empty()) deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, std::nullopt});
}

void FakeApplication::deliver_run_event(const RunEvent& event) {
    // Without a hook, requests are allowed. The event is recorded after the handler returns, so an
    // event that the handler itself sets off directly is listed before this one.
    ExitDecision decision = hooks_.on_run_event ? hooks_.on_run_event(*this, event) : ExitDecision::Allow;
    std::optional<int> ending;
    {
        std::lock_guard lock(mutex_);
        run_events_.push_back(RunEventRecord{event, decision});
        // Only the first allowed request counts. After exit(3) and exit(5), both allowed,
        // exited_with is 3, and Exit is delivered once, with 3. A request without a code ends with
        // 0.
        if (event.kind == RunEvent::Kind::ExitRequested && decision == ExitDecision::Allow && !exited_with_) {
            exited_with_ = event.exit_code.value_or(0);
            ending = exited_with_;
        }
    }
    // The real process ends here, right after the handler saw Exit.
    if (ending) deliver_run_event(RunEvent{RunEvent::Kind::Exit, *ending});
}

bool FakeApplication::close_window_by_user(const std::string& label) {
    if (!window(label)) return false;
    destroy_window(label, true);
    return true;
}

bool FakeApplication::minimize_window(const std::string& label) {
    for (auto& [name, slot] : windows_) {
        if (name == label) {
            std::lock_guard lock(mutex_);
            // Only the record changes; the window's event handler is not told.
            records_[slot.record].minimized = true;
            return true;
        }
    }
    return false;
}

bool FakeApplication::tray_event(const TrayEvent& event) {
    if (!tray_ || !tray_options_.on_tray_event) return false;
    tray_options_.on_tray_event(event);
    return true;
}

bool FakeApplication::tray_click(MouseButton button) {
    return tray_event(TrayEvent{TrayEvent::Kind::Click, button, ButtonState::Up});
}

bool FakeApplication::tray_menu_pick(const std::string& entry_id) {
    if (!tray_ || !tray_options_.on_menu_event) return false;
    {
        std::lock_guard lock(mutex_);
        auto& menu = tray_record_->menu;
        auto entry = std::find_if(menu.begin(), menu.end(), [&](auto& e) { return !e.separator && e.id == entry_id; });
        // A disabled entry cannot be picked, just like an unknown id or a separator. The check
        // sits in its own block so that the handler can call set_menu_text, which takes the lock.
        if (entry == menu.end() || !entry->enabled) return false;
    }
    tray_options_.on_menu_event(entry_id);
    return true;
}

bool FakeApplication::tray_host(bool shown) {
    if (!tray_) return false;
    // The callback is optional here: the result is true whenever a tray exists, unlike tray_event,
    // which needs its handler.
    if (tray_options_.on_shown) tray_options_.on_shown(shown);
    return true;
}

// ----- failures ------------------------------------------------------------------------

void FakeApplication::fail_window_creation(std::optional<std::string> error) { window_error_ = std::move(error); }
void FakeApplication::fail_tray_creation(std::optional<std::string> error) { tray_error_ = std::move(error); }
void FakeApplication::fail_opener(std::optional<std::string> error) {
    // Locked, unlike the two setters above, because open_path and open_url may read the error from
    // other threads.
    std::lock_guard lock(mutex_);
    opener_error_ = std::move(error);
}
void FakeApplication::fail_autostart(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    autostart_error_ = std::move(error);
}
void FakeApplication::set_updater_builder(std::function<std::unique_ptr<UpdaterBuilder>()> factory) {
    // An empty function brings back the builder that fails in build.
    updater_factory_ = std::move(factory);
}

// ----- records -------------------------------------------------------------------------

std::vector<std::string> FakeApplication::open_windows() const {
    std::vector<std::string> labels;
    for (auto& [name, slot] : windows_) labels.push_back(name);
    return labels;
}

std::vector<WindowRecord> FakeApplication::windows_created() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::optional<WindowRecord> FakeApplication::window_record(const std::string& label) const {
    std::lock_guard lock(mutex_);
    // Searched from the back so that a reused label gives its newest window, open or closed.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->options.label == label) return *it;
    }
    return std::nullopt;
}

std::vector<std::string> FakeApplication::windows_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::vector<EmittedEvent> FakeApplication::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<Notification> FakeApplication::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<MessageBox> FakeApplication::message_boxes() const {
    std::lock_guard lock(mutex_);
    return message_boxes_;
}

std::vector<std::string> FakeApplication::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_paths_;
}

std::vector<std::string> FakeApplication::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::optional<TrayRecord> FakeApplication::tray() const {
    std::lock_guard lock(mutex_);
    return tray_record_;
}

std::vector<RunEventRecord> FakeApplication::run_events() const {
    std::lock_guard lock(mutex_);
    return run_events_;
}

std::vector<int> FakeApplication::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

std::optional<int> FakeApplication::exited_with() const {
    std::lock_guard lock(mutex_);
    return exited_with_;
}

std::size_t FakeApplication::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Window records, closed labels, run events and exit state are kept. records_ in particular must
// not be cleared while windows are open, since they index into it.
void FakeApplication::clear_records() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    notifications_.clear();
    message_boxes_.clear();
    opened_paths_.clear();
    opened_urls_.clear();
}

}  // namespace lumidock::framework::testing
