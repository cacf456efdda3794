#include "commun/surveillance.hpp"

namespace olvex::surveillance {

// No monitoring service is attached, so nothing ever initialises it.
bool initialisee() { return false; }

void init(std::string_view) {}

void capturerMessage(std::string_view) {}

void capturerException(const std::exception_ptr&) {}

}  // namespace olvex::surveillance
