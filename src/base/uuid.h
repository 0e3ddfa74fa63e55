#pragma once
#include <string>

namespace tarnel {

// A random version 4 UUID in its 36-character text form.
std::string newUUID();

} // namespace tarnel
