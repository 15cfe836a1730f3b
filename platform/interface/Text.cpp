/*
 * Joins the runs' texts into plain text, dropping their attributes.
 */
#include "platform/interface/Text.h"

namespace platform {

std::string AttributedText::string() const {
    std::string text;
    for (const TextRun& run : runs) {
        text += run.text;
    }
    return text;
}

} // namespace platform
