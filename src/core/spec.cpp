/*
 * Converts the output format target text, lowercased before comparing, into OutputFormatTarget;
 * any text but general or mpnn throws SpecError.
 */
#include "core/spec.hpp"
#include "util/text.hpp"

namespace kalvane::core {

OutputFormatTarget output_format_target_from_str(std::string_view text) {
    const std::string lower = util::lower(text);
    if (lower == "general") return OutputFormatTarget::General;
    if (lower == "mpnn") return OutputFormatTarget::Mpnn;
    throw SpecError("Invalid output_format_target: " + std::string(text) + ". Must be 'general' or 'mpnn'");
}

}  // namespace kalvane::core
