#pragma once
// The maker's support server as the tests play it, speaking its protocol on
// a loopback address and an ephemeral port: POST "/api/auth" with the
// support account gives a token; GET "/api/account" (behind that token)
// gives the account and its root folder; POST "/api/folder" creates a folder
// under a known parent (an existing name under the same parent gives that
// folder again, with 200); POST "/api/file/upload" stores a multipart file
// part in a known folder. Every request is recorded, multipart parts in the
// order they came; failures can be asked for per folder name or file name.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_server.h"

namespace httplib {
class Server;
}

namespace kestro_vadu::testing {

class FakeSupportServer {
public:
    struct Part {
        std::string name;
        std::string filename;
        std::string content_type;
        std::string content;
    };
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;         // empty for multipart requests
        std::vector<Part> parts;  // multipart requests, in order
        std::string header(std::string_view name) const;
        bool has_header(std::string_view name) const;
    };
    struct Folder {
        std::string id;
        std::string name;
        std::string parent_id;
    };
    struct Upload {
        std::string folder_id;
        std::string file_name;
        std::string content;
    };

    explicit FakeSupportServer(std::string address = "127.0.0.1");
    ~FakeSupportServer();
    FakeSupportServer(const FakeSupportServer&) = delete;
    FakeSupportServer& operator=(const FakeSupportServer&) = delete;

    std::string base_url() const;
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& token() const { return token_; }
    const std::string& root_id() const { return root_id_; }

    // Replaces the answer of a route (the protocol's own checks are skipped);
    // none puts the protocol back.
    void set_reply(const std::string& method, const std::string& path, std::optional<Reply> reply);
    // The token the login hands out, as {"token": ...}.
    void set_token(std::string token);
    // Folder creations of this name, or uploads of this file name, answer
    // with the status.
    void fail_folder(const std::string& name, int status);
    void fail_upload(const std::string& file_name, int status);
    // Every answer waits this long first.
    void set_delay(std::chrono::milliseconds delay);
    // Called with each request as it arrives, before it is answered (on the
    // server's thread): a test can look at the client's side meanwhile.
    void set_observer(std::function<void(const Request&)> observer);

    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& method, const std::string& path) const;
    std::vector<Folder> folders() const;
    std::vector<Upload> uploads() const;
    // The names from the root's child down to the folder, joined by "/".
    std::string path_of(const std::string& folder_id) const;

private:
    Reply answer(const Request& req);
    Reply create_folder(const Request& req);
    Reply upload(const Request& req);
    bool authorized(const Request& req) const;

    std::string address_;
    int port_ = 0;
    std::string user_ = "kvtest";
    std::string password_ = "s3cret-pass!";
    std::string token_ = "support-token-1";
    std::string root_id_ = "9000";
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Reply> replies_;
    std::map<std::string, int> folder_failures_, upload_failures_;
    std::chrono::milliseconds delay_{0};
    std::function<void(const Request&)> observer_;
    std::vector<Request> requests_;
    std::vector<Folder> folders_;
    std::vector<Upload> uploads_;
    int next_id_ = 100;
};

}  // namespace kestro_vadu::testing
