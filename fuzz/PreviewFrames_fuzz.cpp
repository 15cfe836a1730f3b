// A libFuzzer target over the preview pipe's frames: TOVALINE_FUZZ_MESSAGE names the message
// read, PreviewCommand (as the worker reads them) or PreviewReply (as the application does).

#include "fuzz/PreviewFrames.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using SwitcherApp::fuzzing::checkFrames;
    if (const auto broken = checkFrames<SwitcherApp::TOVALINE_FUZZ_MESSAGE>({data, size})) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
