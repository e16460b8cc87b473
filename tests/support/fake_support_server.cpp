/*
 * Plays the support protocol from inside the test process. Each route handler copies the incoming
 * request into a Request and hands it to one shared lambda, which records it, calls the observer,
 * asks answer() for a Reply and writes that out after the set delay. answer() looks first for a
 * reply the test has set, then follows the protocol against the folders and uploads kept in
 * memory. The server's threads and the test share that state, so the functions here that touch it
 * work under mu_.
 */
#include "support/fake_support_server.h"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kestro_vadu::testing {

namespace {

// HTTP header names ignore case, so "authorization" must match "Authorization". The sizes are
// compared first because a view need not end in a null; strncasecmp then reads no further than
// both views reach.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The first match wins when a header is repeated. A missing header and one with an empty value
// both give an empty string; has_header() tells them apart.
std::string FakeSupportServer::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return {};
}

bool FakeSupportServer::Request::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return true;
    return false;
}

FakeSupportServer::FakeSupportServer(std::string address)
    : address_(std::move(address)), server_(std::make_unique<httplib::Server>()) {
    auto respond = [this](Request r, httplib::Response& res) {
        std::function<void(const Request&)> observer;
        {
            // Recording comes before answering, so refused requests are listed too. The observer
            // is copied out and called after the lock is released: mu_ is not recursive, and an
            // observer that calls requests() or set_reply() would otherwise deadlock.
            std::lock_guard lk(mu_);
            requests_.push_back(r);
            observer = observer_;
        }
        if (observer) observer(r);
        Reply reply = answer(r);
        std::chrono::milliseconds delay;
        {
            // The delay is read after the observer has run, so an observer can still change it for
            // this very request. Sleeping happens outside the lock, which leaves other requests
            // and the test free to go on.
            std::lock_guard lk(mu_);
            delay = delay_;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        // Only an empty 204 goes out without content; an empty body with another status still gets
        // its content type.
        if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
    };
    auto plain = [respond](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.body = req.body;
        respond(std::move(r), res);
    };
    server_->Get(".*", plain);
    server_->Post("/api/(auth|folder)", plain);
    // Uploads are read part by part, so that the order of the parts shows.
    server_->Post("/api/file/upload",
                  [respond](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                      Request r;
                      r.method = req.method;
                      r.path = req.path;
                      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
                      if (req.is_multipart_form_data()) {
                          // The first callback runs once at the start of a part, the second for
                          // each chunk of its bytes. Large content comes in several chunks, so
                          // they are appended to the last part opened.
                          reader(
                              [&](const httplib::MultipartFormData& f) {
                                  r.parts.push_back(Part{f.name, f.filename, f.content_type, {}});
                                  return true;
                              },
                              [&](const char* data, std::size_t n) {
                                  r.parts.back().content.append(data, n);
                                  return true;
                              });
                      } else {
                          reader([&](const char* data, std::size_t n) {
                              r.body.append(data, n);
                              return true;
                          });
                      }
                      respond(std::move(r), res);
                  });
    // Catches the POSTs no other route took, so that they too are recorded and answered by
    // answer() instead of by httplib itself.
    server_->Post(".*", plain);
    // Allows bodies up to 16 GiB. The cast comes before the shift because a 32-bit int cannot hold
    // 1 << 34.
    server_->set_payload_max_length(std::size_t(1) << 34);
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);
    // Binding is done here and not on the thread, so the port is known, and a failure can be
    // thrown, before anything is started.
    port_ = server_->bind_to_any_port(address_);
    if (port_ <= 0) throw std::runtime_error("fake support server cannot bind " + address_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Gives the thread up to about a second (500 waits of 2 ms) to start serving; after that the
    // constructor returns either way.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeSupportServer::~FakeSupportServer() {
    // stop() makes listen_after_bind() return, which lets the join finish. The join must come
    // before the members are destroyed, since the handlers use them through this.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeSupportServer::base_url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

// The key is the exact method and path. Taking away a reply that was never set does nothing.
void FakeSupportServer::set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply) {
    std::lock_guard lk(mu_);
    if (reply)
        replies_[{method, path}] = std::move(*reply);
    else
        replies_.erase({method, path});
}

// authorized() compares with this same token, so after a change the tokens handed out earlier get
// 401.
void FakeSupportServer::set_token(std::string token) {
    std::lock_guard lk(mu_);
    token_ = std::move(token);
}

// Holds for the name under every parent and for each later try; a second call for the same name
// replaces the status.
void FakeSupportServer::fail_folder(const std::string& name, int status) {
    std::lock_guard lk(mu_);
    folder_failures_[name] = status;
}

void FakeSupportServer::fail_upload(const std::string& file_name, int status) {
    std::lock_guard lk(mu_);
    upload_failures_[file_name] = status;
}

void FakeSupportServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    delay_ = delay;
}

void FakeSupportServer::set_observer(std::function<void(const Request&)> observer) {
    std::lock_guard lk(mu_);
    observer_ = std::move(observer);
}

std::vector<FakeSupportServer::Request> FakeSupportServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<FakeSupportServer::Request> FakeSupportServer::requests_to(const std::string& method,
                                                                       const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::vector<FakeSupportServer::Folder> FakeSupportServer::folders() const {
    std::lock_guard lk(mu_);
    return folders_;
}

std::vector<FakeSupportServer::Upload> FakeSupportServer::uploads() const {
    std::lock_guard lk(mu_);
    return uploads_;
}

// Climbs from the folder to the root, putting each name in front. With "a" (id 100) under the root
// and "b" (id 101) under "a", "101" gives "b", then "a/b". The root itself gives an empty string,
// and an id that is not known ends the climb with a leading "?". The climb ends because
// create_folder() accepts only parents that exist already, so no folder can be its own ancestor.
std::string FakeSupportServer::path_of(const std::string& folder_id) const {
    std::lock_guard lk(mu_);
    std::string path;
    std::string id = folder_id;
    while (id != root_id_) {
        const Folder* f = nullptr;
        for (const auto& candidate : folders_)
            if (candidate.id == id) f = &candidate;
        if (!f) return "?" + path;
        path = path.empty() ? f->name : f->name + "/" + path;
        id = f->parent_id;
    }
    return path;
}

// Reads token_ without locking, so the caller must hold mu_.
bool FakeSupportServer::authorized(const Request& req) const {
    return req.header("Authorization") == "Bearer " + token_;
}

// Holds mu_ for the whole answer. authorized(), create_folder() and upload() rely on that and must
// not lock it again.
Reply FakeSupportServer::answer(const Request& req) {
    std::lock_guard lk(mu_);
    if (auto it = replies_.find({req.method, req.path}); it != replies_.end()) return it->second;
    if (req.method == "POST" && req.path == "/api/auth") {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and so ends in the 401 below.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || body.value("user", "") != user_ || body.value("password", "") != password_)
            return Reply::json(401, R"({"error":"bad credentials"})");
        return Reply::json(200, nlohmann::json{{"token", token_}}.dump());
    }
    if (!authorized(req)) return Reply::json(401, R"({"error":"not signed in"})");
    if (req.method == "GET" && req.path == "/api/account")
        return Reply::json(200, nlohmann::json{{"id", 7}, {"login", user_}, {"roots", {std::stoll(root_id_)}}}.dump());
    if (req.method == "POST" && req.path == "/api/folder") return create_folder(req);
    if (req.method == "POST" && req.path == "/api/file/upload") return upload(req);
    return Reply::json(404, R"({"error":"no route"})");
}

Reply FakeSupportServer::create_folder(const Request& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("parent_id") ||
        !body["parent_id"].is_string())
        return Reply::json(400, R"({"error":"name and parent_id must be strings"})");
    const std::string name = body["name"];
    const std::string parent = body["parent_id"];
    // Comes before the parent and duplicate checks, so a name set to fail is refused even when the
    // folder exists.
    if (auto it = folder_failures_.find(name); it != folder_failures_.end())
        return Reply::json(it->second, R"({"error":"refused"})");
    // One pass looks for the parent and for a folder of the same name under it. A duplicate can be
    // returned at once: its parent was known when it was made, and folders are never removed.
    bool parent_known = parent == root_id_;
    for (const auto& f : folders_) {
        if (f.id == parent) parent_known = true;
        if (f.parent_id == parent && f.name == name)
            return Reply::json(200, nlohmann::json{{"id", std::stoll(f.id)}}.dump());
    }
    if (!parent_known) return Reply::json(404, R"({"error":"no such parent"})");
    // Ids are kept as decimal strings, "100" for the first. Replies carry them as numbers, yet
    // parent_id must come back as a string.
    Folder f{std::to_string(next_id_++), name, parent};
    folders_.push_back(f);
    // Ids go out as numbers, as the real server sends them.
    return Reply::json(201, nlohmann::json{{"id", std::stoll(f.id)}}.dump());
}

// Needs exactly two parts with folderId first, so a client that sends the file first gets 400. The
// root is not in folders_, so an upload straight into it gets 404.
Reply FakeSupportServer::upload(const Request& req) {
    if (req.parts.size() != 2 || req.parts[0].name != "folderId" || req.parts[1].name != "targetFile")
        return Reply::json(400, R"({"error":"expected folderId then targetFile"})");
    const std::string& folder = req.parts[0].content;
    const Part& file = req.parts[1];
    bool known = false;
    for (const auto& f : folders_)
        if (f.id == folder) known = true;
    if (!known) return Reply::json(404, R"({"error":"no such folder"})");
    if (auto it = upload_failures_.find(file.filename); it != upload_failures_.end())
        return Reply::json(it->second, R"({"error":"refused"})");
    // Reached only by accepted uploads. The same file name sent twice gives two entries, in order
    // of arrival.
    uploads_.push_back(Upload{folder, file.filename, file.content});
    return Reply::json(200, R"({"ok":true})");
}

}  // namespace kestro_vadu::testing
