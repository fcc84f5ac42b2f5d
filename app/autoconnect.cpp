#include "app/autoconnect.hpp"

namespace ovra::app {

void run_startup_autoconnect(const std::string&) {}

}  // namespace ovra::app
