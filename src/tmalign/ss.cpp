/*
 * Labels each residue of a trace by comparing six distances among residues i−2 to i+2 with
 * reference helix and strand values, using a tolerance of 2.1 for helix and 1.42 for strand.
 */
#include "tmalign/ss.hpp"

#include <cmath>

namespace kalvane::tmalign {

std::string make_sec(PointSpan p) {
    const size_t n = p.size();
    std::string sec(n, 'C');
    if (n < 5) return sec;
    auto dist = [&](size_t a, size_t b) { return std::sqrt(dist2(p[a], p[b])); };
    // Only residues with two neighbours on each side are classified; n = 5 labels residue 2 alone.
    for (size_t i = 2; i + 3 <= n; ++i) {
        const float d13 = dist(i - 2, i), d14 = dist(i - 2, i + 1), d15 = dist(i - 2, i + 2);
        const float d24 = dist(i - 1, i + 1), d25 = dist(i - 1, i + 2), d35 = dist(i, i + 2);
        auto near = [](float d, float ref, float tol) { return std::fabs(d - ref) < tol; };
        // Helix is tested first; when neither pattern fits, an i−2 to i+2 distance under 8 marks a
        // turn.
        if (near(d15, 6.37f, 2.1f) && near(d14, 5.18f, 2.1f) && near(d25, 5.18f, 2.1f) && near(d13, 5.45f, 2.1f) &&
            near(d24, 5.45f, 2.1f) && near(d35, 5.45f, 2.1f)) {
            sec[i] = 'H';
        } else if (near(d15, 13.0f, 1.42f) && near(d14, 10.4f, 1.42f) && near(d25, 10.4f, 1.42f) &&
                   near(d13, 6.1f, 1.42f) && near(d24, 6.1f, 1.42f) && near(d35, 6.1f, 1.42f)) {
            sec[i] = 'E';
        } else if (d15 < 8.0f) {
            sec[i] = 'T';
        }
    }
    return sec;
}

}  // namespace kalvane::tmalign
