// The update client of the GTK backend: a shell component over the update library (manifest
// check, download with progress, signature check, installer start). Any thread; check and
// download block their calling worker.
#pragma once

#include <memory>

#include "norvel/shell/app.hpp"

namespace norvel::shell::gtk::detail {

// The component registered when the application asks for the update client; it is the app's
// update_client from then on.
class update_component : public component, public update_client {};

[[nodiscard]] std::shared_ptr<update_component> make_update_component();

// The client of a shell without a registered update client: every operation fails.
[[nodiscard]] std::unique_ptr<update_client> make_unregistered_updater();

}  // namespace norvel::shell::gtk::detail
