/*
 * Reads an accession list line by line, keeping each trimmed non-empty line in file order and
 * turning reader failures into JaccardError.
 */
#include "jaccard/accessions.hpp"

#include "jaccard/error.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"

namespace kalvane::jaccard {

std::vector<std::string> read_accession_list(const std::string& path) {
    std::vector<std::string> out;
    try {
        util::LineReader reader(path);
        std::string_view line;
        while (reader.next(line)) {
            std::string_view t = util::trim(line);
            if (!t.empty()) out.emplace_back(t);
        }
    } catch (const IoError& e) {
        // An IoError carrying an OS error number is rethrown with the "io error" prefix; one
        // without a number is rewrapped by io_failure from its message.
        if (e.error_number() != 0) throw e.with_prefix("io error");
        throw io_failure(e.what());
    }
    return out;
}

}  // namespace kalvane::jaccard
