/*
 * Runs a private desktop for tests: an Xvfb display, a session bus and fake D-Bus services, with
 * the agent started as a child process pointed at them. DesktopSession starts the display before
 * the bus, because the bus environment carries the display's number; agents and the tray watcher
 * need both. Each fake service owns a BusPeer, whose thread runs a GLib main loop and dispatches
 * the service's callbacks. These fill lists under a mutex and notify a condition variable, on
 * which the wait functions block in the test's thread.
 */
#include "support/desktop_session.h"

// Before the X11 headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

extern char** environ;

namespace kestro_vadu::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- processes

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended before its pid is overwritten, or nobody could signal or
        // reap it afterwards. The source then loses its pid, so that a later stop() on it does
        // nothing.
        stop();
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

// Polls waitpid with WNOHANG instead of blocking, so that the timeout holds. The kernel hands out
// an exit status once, so it is kept in status_ and later calls return it from there. An exit with
// code 3 gives 3, death by a signal gives -1, and nullopt means no child, a waitpid error or a
// child still running at the deadline.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return status_;
        }
        // The deadline is checked after waitpid, so a timeout of 0 ms still asks once; running()
        // relies on this.
        if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool Child::running() {
    return pid_ > 0 && !wait_exit(0ms);
}

void Child::stop() {
    // Once the status has been collected, the kernel may give the pid to an unrelated process, so
    // no signal may be sent any more.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM leaves the child up to 5 s to shut down in order. SIGKILL cannot be caught, and the
    // second wait reaps the child so that no zombie stays behind.
    if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
}

// Starts argv[0], looked up in PATH, with env as its whole environment; argv must hold at least
// the program name. Standard input is /dev/null, and both output streams are appended to the file.
// A pass_fd of 0 or more appears in the child as descriptor 3. A failed start is reported as a
// non-fatal test failure and yields an empty Child.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
            int pass_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 already points to the output
    // file when 2 becomes its copy.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    // These arrays borrow the characters of argv and env, which outlive the call. Both must end
    // with a null pointer, as exec expects.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return rc == 0 ? Child(pid) : Child();
}

namespace {

// Going through a map leaves one entry per name. With DISPLAY=:0 inherited and DISPLAY=:7 as
// override, the result holds just DISPLAY=:7; two entries would leave it to the child which one it
// finds.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // The split is at the first '=', so a value may contain more of them: "A=b=c" becomes A
        // with "b=c".
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// A file that cannot be opened reads as an empty string, not as an error, so callers can poll for
// files that do not exist yet.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2. The
// needle must not be empty, because the search position would then stop advancing.
std::size_t occurrences(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------- bus peers

BusPeer::BusPeer(const std::string& bus_address) {
    // A context of its own keeps this peer's callbacks on its own thread, even while the test's
    // thread is blocked in a wait.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, bus_address, &ready] {
        // GDBus delivers signals and method calls to the context that was the thread default when
        // they were registered. It is therefore pushed before anything is set up, and
        // registrations have to go through run().
        g_main_context_push_thread_default(context_);
        GError* err = nullptr;
        // A private connection rather than the shared one from g_bus_get: the peer is a bus client
        // with its own unique name, and closing it disturbs nobody else. The message-bus flag
        // makes GDBus perform the Hello call that gives it that name.
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (bus_ == nullptr) {
            ADD_FAILURE() << "cannot reach the bus: " << err->message;
            g_clear_error(&err);
        }
        // Signalled after a failed connection too, or the constructor would block for good; bus_
        // is null in that case. The constructor's wait also keeps the captured reference to the
        // promise valid and makes bus_ visible to other threads.
        ready.set_value();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    ready_future.wait();
}

BusPeer::~BusPeer() {
    // The loop is ended and the thread joined before the connection is closed and the context
    // released, so no callback can run on objects that are being taken down.
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Executes f on the peer's thread and returns when it has finished, so f may refer to the caller's
// locals. Do not call it while holding a mutex that the peer's callbacks take: the thread could be
// waiting for that mutex and would not get to f.
void BusPeer::run(std::function<void()> f) {
    std::promise<void> done;
    auto task = [&] {
        f();
        done.set_value();
    };
    using Task = decltype(task);
    // GLib takes a plain C function here, so the lambda captures nothing and receives the task
    // through the data pointer.
    g_main_context_invoke(
        context_,
        [](gpointer d) -> gboolean {
            (*static_cast<Task*>(d))();
            // The source must run once only: the task lives on the caller's stack and is gone
            // after the wait, and its promise can be fulfilled a single time.
            return G_SOURCE_REMOVE;
        },
        &task);
    done.get_future().wait();
}

// Asks for a bus name and waits up to 10 s for the answer. The request is made on the peer's
// thread, so the callbacks arrive there while this thread sleeps; calling it from the peer's
// thread would keep them from running. DO_NOT_QUEUE turns a name that is already taken into a
// prompt refusal instead of a place in the queue. False means refused or timed out, and owner_id
// is filled in either way for the later release.
bool own_name(BusPeer& peer, const char* name, guint* owner_id) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int outcome = 0;  // 1 acquired, -1 lost
    };
    // The name can be lost long after this function has returned, for example when the connection
    // closes. Each closure therefore holds its own shared_ptr to the state, deleted by its destroy
    // function.
    auto state = std::make_shared<State>();
    peer.run([&] {
        *owner_id = g_bus_own_name_on_connection_with_closures(
            peer.bus(), name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, gpointer d) {
                               auto* s = static_cast<std::shared_ptr<State>*>(d);
                               std::lock_guard lk((*s)->mu);
                               (*s)->outcome = 1;
                               (*s)->cv.notify_all();
                           }),
                           new std::shared_ptr<State>(state),
                           [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<State>*>(d); }),
            g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const gchar*, gpointer d) {
                               auto* s = static_cast<std::shared_ptr<State>*>(d);
                               std::lock_guard lk((*s)->mu);
                               // Only a first answer counts as a refusal; losing the name after
                               // acquiring it leaves the outcome at 1.
                               if ((*s)->outcome == 0) (*s)->outcome = -1;
                               (*s)->cv.notify_all();
                           }),
                           new std::shared_ptr<State>(state),
                           [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<State>*>(d); }));
    });
    std::unique_lock lk(state->mu);
    state->cv.wait_for(lk, 10s, [&] { return state->outcome != 0; });
    return state->outcome == 1;
}

// ---------------------------------------------------------------- tray watcher

namespace {
// GDBus checks incoming calls against this description and rejects undeclared methods and wrong
// argument types before the handler runs. That is why the handlers can unpack their parameters
// without checking them.
constexpr const char* kWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)XML";

// The eight inputs of Notify form the signature (susssasa{sv}i). The format string in
// FakeNotifications::method() must follow the same order.
constexpr const char* kNotificationsXml = R"XML(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
 </interface>
</node>)XML";

// Must run on the peer's thread, since the calls are dispatched in the context that is the default
// at registration. The registration keeps its own reference to the interface, so the parsed node
// can be released right away. self reaches the handlers as a bare pointer and has to outlive the
// registration. Returns 0 on failure.
guint export_object(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* vtable,
                    gpointer self) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    const guint id = g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, self, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    return id;
}
}  // namespace

TrayWatcher::TrayWatcher(const std::string& bus_address) : peer_(bus_address) {
    static const GDBusInterfaceVTable vtable = {&TrayWatcher::method, &TrayWatcher::property, nullptr, {}};
    // The object is exported before the name is claimed below: an item that sees the name appear
    // may register at once and must find the object there.
    peer_.run([this] {
        export_object(peer_.bus(), kWatcherXml, "/StatusNotifierWatcher", &vtable, this);
        // The null sender and path match NewIcon from any item, so the signals of several items
        // add up in one counter.
        new_icon_subscription_ = g_dbus_connection_signal_subscribe(
            peer_.bus(), nullptr, "org.kde.StatusNotifierItem", "NewIcon", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &TrayWatcher::new_icon, this, nullptr);
    });
    EXPECT_TRUE(own_name(peer_, "org.kde.StatusNotifierWatcher", &owner_)) << "watcher name not acquired";
}

TrayWatcher::~TrayWatcher() {
    // Done on the peer's thread, so that it cannot overlap with a new_icon() call that is still
    // using this object.
    peer_.run([this] {
        if (new_icon_subscription_ != 0) g_dbus_connection_signal_unsubscribe(peer_.bus(), new_icon_subscription_);
        if (owner_ != 0) g_bus_unown_name(owner_);
    });
}

void TrayWatcher::new_icon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           gpointer self) {
    auto* w = static_cast<TrayWatcher*>(self);
    std::lock_guard lk(w->mu_);
    ++w->new_icons_;
}

// Get answers with a tuple around a variant, and the "(v)" format unwraps both layers. The caller
// owns the returned value and must unref it. An error, or no answer within 10 s, adds a test
// failure and gives null.
GVariant* TrayWatcher::item_property(const std::string& item, const char* name) {
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus(), item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r == nullptr) {
        ADD_FAILURE() << "Get " << name << ": " << err->message;
        g_error_free(err);
        return nullptr;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

// The item only decides who is asked for its Id; the number returned is the watcher's total over
// the senders it heard.
std::size_t TrayWatcher::new_icon_signals(const std::string& item) {
    // The item's signals and its answer travel in order on its connection;
    // the peer's thread has dispatched the signals once it has run this.
    if (GVariant* v = item_property(item, "Id")) g_variant_unref(v);
    peer_.run([] {});
    std::lock_guard lk(mu_);
    return new_icons_;
}

void TrayWatcher::method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<TrayWatcher*>(self);
    // A host registration falls through to the same empty answer without being recorded. An item
    // registering as ":1.7" is stored as such, while "/some/path" sent by ":1.9" is stored as
    // ":1.9". Registering twice gives two entries.
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // "&s" borrows the string from params, which is why the item is copied into a std::string
        // before it is stored.
        g_variant_get(params, "(&s)", &service);
        // Items register by bus name or by object path; a path means the sender.
        std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
        std::lock_guard lk(w->mu_);
        w->items_.push_back(item);
        w->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TrayWatcher::property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                                gpointer self) {
    auto* w = static_cast<TrayWatcher*>(self);
    const std::string p = name;
    // Reporting a host as present matters to clients that show no tray icon without one.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The interface declares three properties and two are handled above, so what is left here is
    // the list of items.
    std::lock_guard lk(w->mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : w->items_) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
}

std::optional<std::string> TrayWatcher::wait_for_item(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The condition is tested before sleeping, so an item that registered before this call is
    // returned at once.
    if (!cv_.wait_for(lk, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
}

// ---------------------------------------------------------------- notifications

FakeNotifications::FakeNotifications(const std::string& bus_address) : peer_(bus_address) {
    // The property handlers may be null because the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::method, nullptr, nullptr, {}};
    peer_.run([this] {
        object_ = export_object(peer_.bus(), kNotificationsXml, "/org/freedesktop/Notifications", &vtable, this);
    });
    EXPECT_TRUE(own_name(peer_, "org.freedesktop.Notifications", &owner_)) << "notification name not acquired";
}

FakeNotifications::~FakeNotifications() {
    leave();
}

// Withdraws the service in the middle of a test, as if it had quit. The ids are reset to 0, so the
// destructor can call this again without releasing anything twice.
void FakeNotifications::leave() {
    peer_.run([this] {
        if (owner_ != 0) g_bus_unown_name(owner_);
        if (object_ != 0) g_dbus_connection_unregister_object(peer_.bus(), object_);
        owner_ = object_ = 0;
    });
    // The release must have reached the bus before the test goes on.
    g_dbus_connection_flush_sync(peer_.bus(), nullptr, nullptr);
}

void FakeNotifications::method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* f = static_cast<FakeNotifications*>(self);
    const std::string m = name;
    // Each branch answers the invocation, since a sender left without a reply would hang until its
    // own time-out.
    if (m == "Notify") {
        Shown s;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&s" strings still belong to params and are copied below, whereas the iterator and
        // the "@a{sv}" dictionary are owned here and released below. The icon and the id to
        // replace are unpacked just to keep the positions right.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &s.expire_timeout);
        s.app_name = app;
        s.summary = summary;
        s.body = body;
        const gchar* a = nullptr;
        while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
        g_variant_iter_free(actions);
        const gchar* entry = nullptr;
        // The entry points into hints, so it has to be copied before hints is released. A missing
        // hint, or one of another type, leaves desktop_entry as it was.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
        // The image hint's name depends on the version of the notification
        // protocol the sender believes the service speaks.
        for (const char* hint : {"image-data", "image_data", "icon_data"})
            if (GVariant* image = g_variant_lookup_value(hints, hint, nullptr)) {
                s.has_image = true;
                g_variant_unref(image);
            }
        g_variant_unref(hints);
        std::lock_guard lk(f->mu_);
        // The id is the position counted from 1, taken under the same lock that appends: the third
        // notification gets 3. The protocol reserves 0, which in a request means "replaces
        // nothing".
        s.id = static_cast<std::uint32_t>(f->shown_.size() + 1);
        f->shown_.push_back(s);
        f->cv_.notify_all();
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
    } else if (m == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        {
            std::lock_guard lk(f->mu_);
            // The request is only noted for wait_closed(); no NotificationClosed signal goes back
            // to the sender.
            f->closed_.push_back(id);
            f->cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetCapabilities") {
        // "^as" expects an array that ends with a null pointer. Senders look for "actions" here
        // before they attach any to a notification.
        const gchar* caps[] = {"actions", "body", "persistence", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        // The strings are name, vendor, version and protocol version. Senders pick the name of the
        // image hint by the last one; 1.2 corresponds to "image-data".
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

std::optional<FakeNotifications::Shown> FakeNotifications::wait_for_notification(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [this] { return !shown_.empty(); })) return std::nullopt;
    // Gives the newest notification, and without waiting if one is already there. To get a
    // particular one, use the overload with a count.
    return shown_.back();
}

std::optional<FakeNotifications::Shown> FakeNotifications::wait_for_notification(std::size_t count,
                                                                                 std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The count starts at 1 and includes what was shown before the call: 2 waits for at least two
    // and returns the second, even if a third has followed. 0 is not allowed, because count - 1
    // would wrap around and at() would throw.
    if (!cv_.wait_for(lk, timeout, [&] { return shown_.size() >= count; })) return std::nullopt;
    return shown_.at(count - 1);
}

bool FakeNotifications::wait_closed(std::uint32_t id, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Looks at CloseNotification requests from senders; a click() does not make an id appear in
    // closed_.
    return cv_.wait_for(lk, timeout, [&] { return std::find(closed_.begin(), closed_.end(), id) != closed_.end(); });
}

// Plays a user clicking on the notification itself, for which the protocol uses the action key
// "default". The closing signal with reason 2, dismissed by the user, comes second, since a sender
// may drop its handlers once the notification is closed.
void FakeNotifications::click(std::uint32_t id) {
    peer_.run([this, id] {
        g_dbus_connection_emit_signal(peer_.bus(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_emit_signal(peer_.bus(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2u), nullptr);
    });
}

// ---------------------------------------------------------------- session

DesktopSession::DesktopSession(Bus bus) {
    fs::create_directories(root() / "home");
    // XDG_RUNTIME_DIR must be accessible to its owner alone, and programs may refuse it otherwise.
    // The mode is therefore set explicitly and does not depend on the umask.
    fs::create_directories(root() / "run");
    ::chmod((root() / "run").c_str(), 0700);

    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    // With -displayfd, Xvfb picks a free display number itself and writes it to the descriptor
    // when it is ready, so sessions can run side by side. Descriptor 3 is the pipe's write end,
    // put there by spawn().
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, merged_env({}),
                  root() / "xvfb.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    // This process has just closed its copy of the write end. If Xvfb dies, no writer is left and
    // the loop sees end of file instead of waiting for the time-out.
    std::string number;
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Reads byte by byte up to the newline: "99\n" gives the number "99" and the display ":99".
    // The 15 s apply to each byte, and a time-out or end of file leaves whatever was read so far.
    while (::poll(&p, 1, 15000) > 0) {
        char c;
        if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(pipe_fds[0]);
    EXPECT_FALSE(number.empty()) << "Xvfb did not start: " << read_text(root() / "xvfb.log");
    display_ = ":" + number;

    const fs::path address_file = root() / "bus-address";
    const fs::path keeper_file = root() / "bus-keeper";
    // Runs inside dbus-run-session, where the bus address is set. The address goes to a temporary
    // file that is then renamed, so the wait below cannot see it half written. The shell's pid is
    // written before that, so it is there once the address file exists, and exec lets sleep take
    // over the same pid. The paths stand in single quotes and must not contain one.
    const std::string script = "echo $$ > '" + keeper_file.string() + "'; echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
                               address_file.string() + ".tmp' && mv '" + address_file.string() + ".tmp' '" +
                               address_file.string() + "' && exec sleep 100000";
    std::vector<std::string> bus_argv = {"dbus-run-session"};
    if (bus == Bus::Bare) {
        // This configuration names no service directories, so the bus cannot start services on
        // demand: a name that nobody owns stays without an owner. The policy lets clients own
        // names and send messages freely.
        const fs::path config = root() / "bare-bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        bus_argv.push_back("--config-file=" + config.string());
    }
    for (const char* a : {"--", "sh", "-c"}) bus_argv.push_back(a);
    bus_argv.push_back(script);
    // The display is already known here, so services started by the bus inherit it along with the
    // private home. The bus address is still empty, and agent_env() leaves it out.
    bus_session_ = spawn(bus_argv, agent_env(), root() / "bus.log");
    // At most 500 rounds of 20 ms, about 10 s.
    for (int i = 0; i < 500 && !fs::exists(address_file); ++i) std::this_thread::sleep_for(20ms);
    bus_address_ = read_text(address_file);
    while (!bus_address_.empty() && bus_address_.back() == '\n') bus_address_.pop_back();
    EXPECT_FALSE(bus_address_.empty()) << "no session bus: " << read_text(root() / "bus.log");
    // A missing file gives 0, which the destructor skips; kill with pid 0 would signal the test's
    // own process group.
    bus_keeper_ = std::atoi(read_text(keeper_file).c_str());
}

DesktopSession::~DesktopSession() {
    // A sanitizer report in an agent fails the test even when the agent
    // went on.
    for (std::size_t n = 1; n <= agents_; ++n) {
        const std::string out = read_text(agent_output(n));
        for (const char* report : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
            EXPECT_EQ(out.find(report), std::string::npos) << "agent " << n << " reported:\n" << out;
    }
    // The clients go before their servers. Xlib's default handler ends the whole process when it
    // finds the connection to the display broken.
    watcher_.reset();
    if (tray_display_ != nullptr) XCloseDisplay(static_cast<Display*>(tray_display_));
    // Ending the bus keeper ends dbus-run-session, which stops its bus.
    if (bus_keeper_ > 0) ::kill(bus_keeper_, SIGTERM);
    // dbus-run-session gets 5 s to end by itself after its child has gone; stop() does something
    // only if it has not.
    bus_session_.wait_exit(5s);
    bus_session_.stop();
    xvfb_.stop();
}

// Values are layered: the inherited environment, then the fixed ones here, then extra, so a test
// can replace any of them. Passing "LANG=de_DE.UTF-8" wins over C.UTF-8. Entries of extra must
// have the form NAME=value.
std::vector<std::string> DesktopSession::agent_env(const std::vector<std::string>& extra) const {
    const fs::path home = root() / "home";
    std::map<std::string, std::string> o = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", (root() / "run").string()},
        {"DISPLAY", display_},
        {"LANGUAGE", "en"},
        {"LANG", "C.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
        // Nothing of the agent may reach the network from a test.
        {"KESTRO_VADU_AGENT_CONFIG_JSON",
         R"({"pairing_relays":["http://127.0.0.1:9","http://127.0.0.1:9"],"update_manifest_base":"http://127.0.0.1:9",)"
         R"("support_server":"http://127.0.0.1:9","bridge_ports":[0]})"},
    };
    if (!bus_address_.empty()) o["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    // The agent talks to WebKit's JavaScriptCore too (see ubsan.supp).
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    // Options from the caller's environment are kept and the suppressions appended. If there were
    // none, the value begins with a colon, which the sanitizer reads as a mere separator.
    o["UBSAN_OPTIONS"] = std::string(ubsan != nullptr ? ubsan : "") + ":suppressions=" KV_UBSAN_SUPPRESSIONS;
    for (const auto& e : extra) {
        const auto eq = e.find('=');
        o[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return merged_env(o);
}

fs::path DesktopSession::agent_output(std::size_t n) const {
    return root() / ("agent-" + std::to_string(n) + ".out");
}

Child DesktopSession::start_agent(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv = {KV_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The counter is raised before it is used, so the first agent writes agent-1.out and the
    // destructor can scan 1 to agents_.
    return spawn(argv, agent_env(extra_env), agent_output(++agents_));
}

void DesktopSession::start_watcher() {
    // Meant to be called once per session: a second watcher would be constructed while the first
    // still owns the bus name, and its own request would be refused.
    watcher_ = std::make_unique<TrayWatcher>(bus_address_);
}

// X clients look for an XEmbed tray on screen 0 by asking who owns this selection, so owning it
// makes a tray seem present. Docking requests sent to the window are not handled.
void DesktopSession::own_xembed_tray() {
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False), w, CurrentTime);
    // Waits until the server has processed the change, so that a client started next already sees
    // the owner.
    XSync(d, False);
    // The connection is kept open because the server destroys the window and frees the selection
    // when it closes.
    tray_display_ = d;
}

std::string DesktopSession::log_text() const {
    std::string all;
    std::error_code ec;
    // With an error code, a folder that does not exist yet gives an empty range instead of an
    // exception, so this can be polled before the agent has written anything. The order of the
    // files is unspecified; do not draw conclusions from the order of text across files.
    for (const auto& e : fs::directory_iterator(data_folder() / "logs", ec)) all += read_text(e.path());
    return all;
}

std::size_t DesktopSession::log_count(const std::string& text) const {
    return occurrences(log_text(), text);
}

// The count is a total over the whole log, not what is new since the call. To wait for one more
// occurrence, take log_count() beforehand and pass that plus one.
bool DesktopSession::wait_for_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (log_count(text) >= count) return true;
        std::this_thread::sleep_for(50ms);
    }
    // A last look catches a line written during the final sleep.
    return log_count(text) >= count;
}

// The command goes to the shell as it stands, so callers quote its arguments themselves. Error
// output and exit status are dropped: a tool that fails looks the same as one that found nothing.
std::string DesktopSession::run(const std::string& command) const {
    const std::string full =
        "env DISPLAY='" + display_ + "' DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' " + command + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(full.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// xdotool lists the visible windows of the process, xwininfo describes each, and the first
// viewable one is returned. The title is used as a regular expression inside single quotes,
// anchored at both ends, so special characters need escaping and it must not contain a single
// quote.
std::optional<DesktopSession::WindowGeometry> DesktopSession::find_window(pid_t pid, const std::string& title) const {
    const std::string ids =
        run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title + "$'");
    std::istringstream in(ids);
    std::string id;
    while (in >> id) {
        const std::string info = run("xwininfo -id " + id);
        // Reads the number behind a label: "Width: 640" gives 640, and negative positions are
        // accepted. If the window has vanished between the two commands, the fields are -1,
        // viewable is false and the window is skipped.
        auto field = [&info](const char* name) {
            std::smatch m;
            const std::regex re(std::string(name) + R"(:\s+(-?\d+))");
            return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
        };
        WindowGeometry g{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                         field("Height"), info.find("Map State: IsViewable") != std::string::npos};
        if (g.viewable) return g;
    }
    return std::nullopt;
}

std::optional<DesktopSession::WindowGeometry> DesktopSession::wait_for_window(pid_t pid, const std::string& title,
                                                                              std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Searches at least once, even with a timeout of 0. The tools' own running time can carry the
    // call past the deadline.
    do {
        if (auto g = find_window(pid, title)) return g;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// Copies the root window, which is the whole screen with everything on it, into a PNG. Returns
// false if the display cannot be opened, the image cannot be fetched or the file cannot be saved.
bool DesktopSession::screenshot(const fs::path& png) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const Window root_window = DefaultRootWindow(d);
    XWindowAttributes a{};
    XGetWindowAttributes(d, root_window, &a);
    XImage* img = XGetImage(d, root_window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
    bool ok = false;
    if (img != nullptr) {
        GdkPixbuf* px = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
        guchar* out = gdk_pixbuf_get_pixels(px);
        const int stride = gdk_pixbuf_get_rowstride(px);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long v = XGetPixel(img, x, y);
                // Rows lie stride bytes apart, which can exceed 3 * width because of padding. With
                // a stride of 3840, the pixel x = 2, y = 1 starts at byte 3846.
                guchar* q = out + y * stride + x * 3;
                // The shifts assume 8 bits per colour with red on top, as on the 24-bit screen
                // Xvfb is started with: 0x336699 becomes 0x33, 0x66, 0x99.
                q[0] = static_cast<guchar>((v & img->red_mask) >> 16);
                q[1] = static_cast<guchar>((v & img->green_mask) >> 8);
                q[2] = static_cast<guchar>(v & img->blue_mask);
            }
        fs::create_directories(png.parent_path());
        ok = gdk_pixbuf_save(px, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(px);
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return ok;
}

void DesktopSession::enter_in_this_process() const {
    // Points the test process itself at the session, for code that runs in it instead of in an
    // agent. Call it before such code starts: GLib remembers the home and XDG folders from their
    // first use, and setenv must not run while other threads read the environment. The old values
    // are not restored.
    const fs::path home = root() / "home";
    for (auto [name, value] :
         std::initializer_list<std::pair<const char*, std::string>>{{"DISPLAY", display_},
                                                                    {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                                                    {"XDG_RUNTIME_DIR", (root() / "run").string()},
                                                                    {"HOME", home.string()},
                                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                    {"XDG_CACHE_HOME", (home / "cache").string()},
                                                                    {"NO_AT_BRIDGE", "1"}})
        ::setenv(name, value.c_str(), 1);
}

void DesktopSession::save_window(const WindowGeometry& window, const fs::path& png) const {
    // Without the pause, a window that has just appeared could be caught half drawn.
    std::this_thread::sleep_for(1500ms);
    // For "a.png" the full picture is kept in "a.png.screen.png" beside it until the window has
    // been cut out. Anything that covers the window is in the result too.
    const fs::path screen = png.string() + ".screen.png";
    ASSERT_TRUE(screenshot(screen));
    GError* err = nullptr;
    GdkPixbuf* all = gdk_pixbuf_new_from_file(screen.c_str(), &err);
    ASSERT_NE(all, nullptr) << err->message;
    // The part shares its pixels with the full picture and holds a reference to it. The rectangle
    // must lie wholly on the screen, because GdkPixbuf gives no part for one that reaches over the
    // edge.
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(all, window.x, window.y, window.width, window.height);
    EXPECT_TRUE(gdk_pixbuf_save(part, png.c_str(), "png", &err, nullptr)) << (err ? err->message : "");
    g_object_unref(part);
    g_object_unref(all);
    fs::remove(screen);
}

}  // namespace kestro_vadu::testing
