#pragma once

// The shell's texts are chosen once per process; these tests read them in
// English whatever the machine's language.

#include <cstdlib>

namespace lumidock::shell::english_texts {

[[maybe_unused]] static const bool kEnglishTexts = [] {
    ::setenv("MERVANTO_LANG", "en", 1);
    return true;
}();

}  // namespace lumidock::shell::english_texts
