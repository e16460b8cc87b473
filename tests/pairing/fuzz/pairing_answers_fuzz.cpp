// The relay's and the platform's answers during pairing and account
// look-ups, and the redaction of token endpoint answers: a record or
// nothing, never a crash; and no token survives the redaction. Of an answer
// whose token members all hold texts, every token member of the redacted
// form, at any depth, reads "[REDACTED]" where it is still JSON, and no
// token's text is left in it where it is not (unless the answer holds that
// text outside its token members too).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "pairing/client_registry.h"
#include "pairing/pairing.h"

namespace pairing = kestro_vadu::pairing;

namespace {

bool is_token_key(std::string_view key) {
    return key == "access_token" || key == "refresh_token" || key == "id_token";
}

// Calls `visit` with every member of every object, walked without recursion.
template <class F>
void each_member(const nlohmann::json& root, F&& visit) {
    std::vector<const nlohmann::json*> todo{&root};
    while (!todo.empty()) {
        const nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_object())
            for (auto it = v->begin(); it != v->end(); ++it) {
                visit(it.key(), it.value());
                todo.push_back(&it.value());
            }
        else if (v->is_array())
            for (const auto& item : *v) todo.push_back(&item);
    }
}

// The names and the scalar values of an answer, but for the values of token
// members: a token's text may stand there too, and stays.
std::vector<std::string> texts_but_tokens(const nlohmann::json& root) {
    std::vector<std::string> texts;
    const auto scalar = [&texts](const nlohmann::json& v) {
        if (!v.is_structured()) texts.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    };
    std::vector<const nlohmann::json*> todo{&root};
    while (!todo.empty()) {
        const nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                texts.push_back(it.key());
                if (it.value().is_structured())
                    todo.push_back(&it.value());
                else if (!is_token_key(it.key()))
                    scalar(it.value());
            }
        } else if (v->is_array()) {
            for (const auto& item : *v) todo.push_back(&item);
        } else {
            scalar(*v);
        }
    }
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)pairing::parse_payload(body);
    (void)pairing::relay_error_message(body);
    (void)pairing::parse_account_info(body);
    (void)pairing::mask_secret(body);
    (void)kestro_vadu::api::parse_token_response(body);
    const std::string redacted = pairing::redact_token_values(body);

    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded()) return 0;
    bool tokens = false, all_texts = true;
    std::vector<std::string> values;
    each_member(answer, [&](const std::string& key, const nlohmann::json& v) {
        if (!is_token_key(key)) return;
        tokens = true;
        all_texts = all_texts && v.is_string();
        if (v.is_string()) values.push_back(v.get<std::string>());
    });
    if (!tokens || !all_texts) return 0;
    const nlohmann::json after = nlohmann::json::parse(redacted, nullptr, false);
    if (after.is_discarded()) {
        // Form-style "key=value" redaction may cut through a member's name,
        // so what goes to the log need not stay JSON; the tokens still go.
        // (Short values could stand in the text for other reasons.)
        const std::vector<std::string> others = texts_but_tokens(answer);
        for (const auto& value : values)
            if (value.size() >= 8 && redacted.find(value) != std::string::npos &&
                std::none_of(others.begin(), others.end(),
                             [&value](const std::string& t) { return t.find(value) != std::string::npos; }))
                std::abort();
        return 0;
    }
    each_member(after, [](const std::string& key, const nlohmann::json& v) {
        if (is_token_key(key) && v != "[REDACTED]") std::abort();
    });
    return 0;
}
