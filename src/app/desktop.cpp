#include "norvel/app/desktop.hpp"

namespace norvel {

bool is_main_label(std::string_view label) { return label == "main"; }

}  // namespace norvel
