#include "core/spec.hpp"

namespace kalvane::core {

OutputFormatTarget output_format_target_from_str(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "general") return OutputFormatTarget::General;
    if (lower == "mpnn") return OutputFormatTarget::Mpnn;
    throw SpecError("Invalid output_format_target: " + std::string(text) + ". Must be 'general' or 'mpnn'");
}

}  // namespace kalvane::core
