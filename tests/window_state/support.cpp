/*
 * Builds the fake shell and its windows the way the tests need them, and reads and writes whole
 * files byte for byte. make_shell registers a window-state store that keeps geometry for the label
 * "main" only, unless the options turn the store off, and passes the builder, an empty context and
 * the fake's options to the fake app. open_window creates a window through that app and then
 * returns the fake's own handle for the same label.
 */
#include "support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace norvel::test {

std::unique_ptr<shell::fake::app> make_shell(const std::filesystem::path& config_dir, const shell_options& o) {
  shell::builder b;
  if (o.with_store) {
    shell::window_state_options ws;
    ws.flags = shell::state_flags::geometry;
    ws.label_filter = [](const std::string& label) { return label == "main"; };
    ws.file_name = state_file_name;
    b.window_state = std::move(ws);
  }
  shell::fake::options fo;
  // With config_unresolvable the fake gets no folder at all. Otherwise an override in o.config_dir
  // wins over the folder passed in.
  if (!o.config_unresolvable) fo.config_dir = o.config_dir.value_or(config_dir);
  fo.monitors = o.monitors;
  fo.placement = o.placement;
  return std::make_unique<shell::fake::app>(std::move(b), shell::context{}, std::move(fo));
}

std::shared_ptr<shell::fake::window> open_window(shell::fake::app& app, const std::string& label, bool visible) {
  shell::window_options w;
  w.label = label;
  w.url = shell::webview_url::local("index.html");
  w.inner_size = shell::size{1400, 900};
  w.visible = visible;
  auto built = app.create_window(std::move(w));
  // A failed build throws with the label and the shell's message, so a test stops at once instead
  // of going on without a window.
  if (!built) throw std::runtime_error("window " + label + ": " + built.error().message);
  return app.fake_window(label);
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unopenable file gives nullopt, which tests can tell apart from an empty file read
  // as "".
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  // Missing parent folders are made first, and trunc drops any earlier content, so the file holds
  // exactly the given text.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace norvel::test
