// Fuzz target: command calls from pages through the fake shell's invoke path (access check,
// command hook, "not found"), with made-up names, arguments, calling windows and pages. Every call
// gets exactly one answer: the handler's when it handles the call, else the shell's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../check.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/app/commands.hpp"
#include "norvel/app/entry.hpp"
#include "norvel/config/context.hpp"
#include "norvel/shell/fake.hpp"

namespace {

using norvel::fuzz::check;
namespace shell = norvel::shell;

constexpr const char* DASHBOARD = "https://dash.example.test/app/";
constexpr const char* PAGES[] = {"https://dash.example.test/app/orders?tab=2", "http://127.0.0.1:41234/offline.html",
                                 "https://elsewhere.example/", "https://dash.example.test:8443/"};
constexpr const char* WINDOWS[] = {"main", "splash", "popup-1", ""};  // "": the web view belongs to no window
const std::vector<std::string> ARGS = {"Norvel", "--hidden"};  // the main window opens at once
constexpr const char* DROPPED = "the call was dropped unanswered";

// Counts the answers the command hook gives, and hands them on to the shell's responder.
class counting_responder final : public shell::responder {
 public:
  counting_responder(std::shared_ptr<shell::responder> inner, std::shared_ptr<int> answers)
      : inner_(std::move(inner)), answers_(std::move(answers)) {}
  void resolve(nlohmann::json value) override { ++*answers_; inner_->resolve(std::move(value)); }
  void reject(std::string message) override { ++*answers_; inner_->reject(std::move(message)); }

 private:
  std::shared_ptr<shell::responder> inner_;
  std::shared_ptr<int> answers_;
};

struct hook_record {
  bool called = false;
  bool handled = false;
  std::shared_ptr<int> answers = std::make_shared<int>(0);
};

shell::context fuzz_context() {
  shell::context ctx;
  ctx.config = norvel::config::make_configuration();
  auto package = norvel::config::make_package_info();
  check(package.has_value(), "package information");
  ctx.package = *package;
  ctx.acl = norvel::config::make_acl_table();
  return ctx;
}

// The application's builder, its command hook wrapped to record what the hook did.
shell::builder recording_builder(const std::shared_ptr<hook_record>& record) {
  auto b = norvel::make_builder(ARGS);
  b.on_command = [inner = std::move(b.on_command), record](shell::app& app, shell::invoke call) {
    record->called = true;
    call.reply = std::make_shared<counting_responder>(std::move(call.reply), record->answers);
    record->handled = inner(app, std::move(call));
    return record->handled;
  };
  return b;
}

// One call from `page` in the window labelled `label`, run until the application is gone.
void call_once(const std::string& label, const std::string& command, nlohmann::json args, const norvel::url::url& page) {
  auto record = std::make_shared<hook_record>();
  std::shared_ptr<shell::fake::call_result> result;
  {
    shell::fake::options o;
    o.args = ARGS;
    shell::fake::app app(recording_builder(record), fuzz_context(), o);
    check(app.run_setup().has_value(), "the hidden start sets up");
    shell::window_ref w;
    if (!label.empty()) {
      w = app.get_window(label);
      if (!w) {
        shell::window_options o;
        o.label = label;
        o.url = shell::webview_url::external(page);
        auto made = app.create_window(std::move(o));
        check(made.has_value(), "the window opens");
        w = *made;
      }
    }
    result = app.invoke_from_page(w, command, std::move(args), page);
    check(app.pump_until([&] { return result->settled(); }), "the call settles");
    app.pump();
  }  // the application's tasks end here: a late second answer is counted below
  check(result->settled(), "the call settled");
  if (!record->called) {
    check(!result->resolved(), "a call the access check refuses is rejected");
  } else if (record->handled) {
    check(*record->answers == 1, "a handled call gets exactly one answer");
    check(result->resolved() || result->error() != DROPPED, "a handled call is answered, not dropped");
  } else {
    check(*record->answers == 0, "a call the handler declines gets no answer from it");
    check(!result->resolved() && result->error() == "command " + command + " not found",
          "a declined call is answered \"not found\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("DESKTOP_URL", DASHBOARD, 1);
  return 0;
}

// Input: a byte choosing the window and the page, a byte choosing one of the commands in the
// table's order (or, past them, a made-up name up to the first NUL), then the arguments as JSON
// text (a JSON string of the bytes when they are UTF-8 but not JSON, else null).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string label = WINDOWS[data[0] % std::size(WINDOWS)];
  const auto page = norvel::url::parse(PAGES[(data[0] / std::size(WINDOWS)) % std::size(PAGES)]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string command;
  const auto commands = norvel::commands();
  if (data[1] < commands.size()) {
    command = commands[data[1]].name;
  } else {
    const auto nul = rest.find('\0');
    command = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  auto args = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded())  // pages send JSON, so their texts are always UTF-8
    args = norvel::url::is_valid_utf8(rest) ? nlohmann::json(std::string(rest)) : nlohmann::json(nullptr);
  call_once(label, command, std::move(args), *page);
  return 0;
}
