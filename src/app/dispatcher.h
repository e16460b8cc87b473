#pragma once
// The front end's 24 commands: their argument keys and kinds, where each
// runs (on the main thread inside the dispatcher, or as a task), and the
// dispatcher the shell hands every page call to.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/application.h"
#include "base/result.h"
#include "editor/session.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

enum class ArgKind {
    Text,          // a JSON string; the key must be present
    OptionalText,  // absent or null: none; a JSON string: that text
    Flag,          // true or false; the key must be present
    Count,         // a JSON integer from 0 to 4,294,967,295; the key must be present
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// The arguments of one call, read by their specs.
class CommandArgs {
public:
    using Value = std::variant<std::string, std::optional<std::string>, bool, std::uint32_t>;
    void set(std::string_view key, Value v) { values_[std::string(key)] = std::move(v); }

    // Reading a key the command does not declare is a programming error.
    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::uint32_t count(std::string_view key) const;

private:
    const Value& at(std::string_view key) const;
    std::map<std::string, Value, std::less<>> values_;
};

// Reads the keys in order; the first that cannot be read gives
// "invalid args `{key}` for command `{command}`: {reason}".
base::Result<CommandArgs> read_command_args(std::string_view command, std::span<const ArgSpec> specs,
                                            const nlohmann::json& args);

// A command's body: its answer on success (null for none), or the error text
// the page's call is rejected with.
using CommandBody = std::function<base::Result<nlohmann::ordered_json>(agent::Application&, const CommandArgs&)>;

struct CommandSpec {
    std::string_view name;
    bool on_main_thread = false;
    std::vector<ArgSpec> args;
    CommandBody body;
};

// The 24 commands, in the front end's order.
const std::vector<CommandSpec>& command_table();

// The shell's command handler. False when the name is none of the 24 (exact,
// case-sensitive); otherwise the call is answered, by the command or by an
// argument error: on the spot for the five main-thread commands, later from
// a task of the application's runtime for the others.
bool dispatch_command(agent::Application& app, shell::Command call);

// What the sessions the front end's commands and the start's recovery begin
// need of the layers above them: the account's identity, read once it is
// known, and an opening again asked for as an edit request from the platform.
editor::SessionHooks session_hooks();

// The bodies of the commands that live in the dispatcher.
void log_ui(std::string_view level, std::string_view message);
std::string get_language();
void set_pairing_mode(bool active);
void frontend_not_ready(agent::AppState& state);

}  // namespace kestro_vadu::app
