// Every answer body of the support server goes through these readers. What
// they give back goes into request paths, bodies and headers: ids and
// logins are valid UTF-8, an id sent as a number reads as its decimal
// digits, and a login answer's token is empty only when the answer says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "support_report/answers.h"

namespace sr = kestro_vadu::support_report;
using kestro_vadu::base::is_valid_utf8;

namespace {

bool is_decimal(std::string_view s, bool sign) {
    if (sign && !s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A string id is kept as sent; a number id is its digits.
void check_id(const kestro_vadu::base::json::Value* sent, const std::string& id, bool sign) {
    if (!is_valid_utf8(id)) std::abort();
    if (sent && sent->is_string() && sent->text != id) std::abort();
    if (sent && !sent->is_string() && !is_decimal(id, sign)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto doc = kestro_vadu::base::json::parse(body);
    const auto* sent_id = doc ? doc->find("id") : nullptr;

    if (auto folder = sr::read_folder_response(body)) check_id(sent_id, folder->id, true);
    if (auto account = sr::read_account_info(body)) {
        check_id(sent_id, account->id, true);
        if (!is_valid_utf8(account->login)) std::abort();
        if (auto root = sr::support_root_folder_id(*account)) {
            if (account->roots.empty()) std::abort();
            check_id(&account->roots.front(), *root, false);
        }
    }
    // An empty token comes only from an answer that names it: the "token"
    // of an object, or a body that is one JSON string. Plain text never
    // gives one.
    if (auto token = sr::support_token_from_text(body); token && token->empty())
        if (!doc || !(doc->is_string() || doc->find("token"))) std::abort();
    return 0;
}
