// Stands in for a released program in the updater's tests: "--version"
// prints "lumidock " and the version written at the end of its own file
// ("\nLUMIDOCK-VERSION <version>\n"), so that one build serves as any
// version. A version of "hang" never answers. Also built as a shared
// object, which has a good ELF header but is no program.

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 0;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    // Only the last line counts: the tag is also in the program's data.
    if (!content.ends_with('\n')) return 3;
    content.pop_back();
    const auto line = content.substr(content.rfind('\n') + 1);
    const std::string tag = "LUMIDOCK-VERSION ";
    if (!line.starts_with(tag)) return 3;
    const auto version = line.substr(tag.size());
    if (version == "hang")
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::cout << "lumidock " << version << '\n';
    return 0;
}
