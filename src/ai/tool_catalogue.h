#pragma once
// The tools the model may call, sent with every request: names, descriptions
// and input schemas, which the model reads. And what each tool does to the
// user's sessions, which decides whether the user is asked first.

#include "ai/message.h"

#include <string_view>
#include <vector>

namespace tarnel::ai {

// The sixteen tools, in the order they are sent. Built once.
const std::vector<Tool>& ToolCatalogue();

// What a call can change. Reading tools run without asking; the others
// follow the user's policy for their class.
enum class ToolClass { Read, Terminal, Files, Desktop, Sessions };

// The class of a tool by its exact name; unknown names are Read (they fail
// in the router without touching anything).
ToolClass toolClassOf(std::string_view name);
// "read", "terminal", "files", "desktop", "sessions": the words the settings
// and the page use.
std::string_view toolClassName(ToolClass c);

} // namespace tarnel::ai
