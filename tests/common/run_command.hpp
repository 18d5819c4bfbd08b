// Runs a shell command and gives its standard output, a line each, without line ends; nothing
// when the command could not be started.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace emu::testing {

inline std::vector<std::string> RunCommand(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

}  // namespace emu::testing
