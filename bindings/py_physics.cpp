// compute_bicubic_params: CMAP spline parameters of an energy grid.
#include "physics/cmap.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Computes periodic CMAP bicubic spline parameters from a Python grid and returns them as nested
// lists. Strings, bytes, dicts and non-sequences are rejected up front, because str and bytes are
// sequences too and would otherwise be read element by element. Each row is converted to a double
// vector; physics::compute_bicubic_params is called directly, without releasing the GIL, and its
// result is copied into a list of rows of four-element float lists. list_set receives the moved
// Refs, so each inner list ends up owned only by its parent.
KALVANE_FUNCTION(compute_bicubic_params, "(grid)",
                 "Bicubic spline parameters of a periodic CMAP energy grid.\n\n"
                 "grid is a sequence of equally long rows of floats. Returns a list of rows, each a\n"
                 "list of [E, dE/di, dE/dj, d2E/didj] per grid point (derivatives per grid step).") {
    auto [grid_obj] = parse_args<1>(args, kwargs, "O:compute_bicubic_params", {"grid"});
    if (PyUnicode_Check(grid_obj)) raise_str_as_sequence("grid");
    if (PyBytes_Check(grid_obj) || PyDict_Check(grid_obj) || !PySequence_Check(grid_obj))
        raise_type_error("argument 'grid': expected a sequence of sequences of floats, got " + type_name(grid_obj));
    Ref rows = check(PySequence_Fast(grid_obj, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
    std::vector<std::vector<double>> grid;
    grid.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) grid.push_back(to_f64_vec(PySequence_Fast_GET_ITEM(rows.get(), i), "grid"));
    auto params = with_stage("compute_bicubic_params failed", [&] { return physics::compute_bicubic_params(grid); });
    Ref out = new_list(static_cast<Py_ssize_t>(params.size()));
    for (size_t i = 0; i < params.size(); ++i) {
        Ref row = new_list(static_cast<Py_ssize_t>(params[i].size()));
        for (size_t j = 0; j < params[i].size(); ++j) {
            Ref quad = new_list(4);
            for (Py_ssize_t k = 0; k < 4; ++k) list_set(quad, k, new_float(params[i][j][static_cast<size_t>(k)]));
            list_set(row, static_cast<Py_ssize_t>(j), std::move(quad));
        }
        list_set(out, static_cast<Py_ssize_t>(i), std::move(row));
    }
    return out;
}

}  // namespace
}  // namespace kalvane::py
