#pragma once
// Files held inside the executable (the migration scripts, the page's built
// files). The build generates one table per set; see cmake/embed.cmake.

#include <span>
#include <string_view>

namespace tarnel {

struct EmbeddedFile {
    std::string_view path; // relative to the set's root, '/'-separated
    std::string_view data;
};

} // namespace tarnel
