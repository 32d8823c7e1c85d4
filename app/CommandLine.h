#pragma once
// What a launch asks of the program itself, answered before either role starts: usage or the
// version. Neither opens a display nor touches the state folder.
#include <string>
#include <vector>

namespace vzapp {

enum class Query { none, help, version };

// "--help" (or "-h") anywhere on the command line asks for usage, else "--version" for the
// version; element 0 is the program path.
Query query(const std::vector<std::string>& arguments);

// The arguments to hand the toolkit: the program's own options that its X11 platform would also
// take ("--display", "--name", each with its value) are left out, so that a windowed launch keeps
// its X display and application name and the roles still read them.
std::vector<std::string> toolkitArguments(const std::vector<std::string>& arguments);

// The options of both roles; the development-only ones are marked.
std::string usage();

// The version line as the status window shows it, with the application's name before it.
std::string versionText();

}  // namespace vzapp
