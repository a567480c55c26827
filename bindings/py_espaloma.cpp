// assign_espaloma_charges: partial charges from the graph network and charge
// equilibration, on caller-computed atom features.
#include "core/chem/inference.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
namespace {

// Values are read as 64-bit integers and each is range-checked before narrowing. For example, -1
// in senders raises "argument 'senders': index -1 is not a non-negative 32-bit integer".
std::vector<uint32_t> index_vec(PyObject* o, const char* name) {
    const auto v = to_i64_vec(o, name);
    std::vector<uint32_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] < 0 || v[i] > static_cast<int64_t>(UINT32_MAX))
            raise_value_error(std::string("argument '") + name + "': index " + std::to_string(v[i]) +
                              " is not a non-negative 32-bit integer");
        out[i] = static_cast<uint32_t>(v[i]);
    }
    return out;
}

KALVANE_FUNCTION(assign_espaloma_charges,
                 "(features, senders, receivers, segment_ids, num_graphs, total_charges)",
                 "Partial charges of small molecules from the compiled-in graph network.\n\n"
                 "features: float32 array (N, 116) of atom features; senders/receivers: directed edges\n"
                 "(give each bond in both directions); segment_ids: molecule index per atom (< num_graphs);\n"
                 "total_charges: net charge per molecule. Returns float32 charges of shape (N,) whose sum per\n"
                 "molecule equals its total charge. The environment variable KALVANE_ESPALOMA_WEIGHTS may\n"
                 "name a weight bundle file to use instead of the compiled-in one.") {
    auto [feat_obj, snd_obj, rcv_obj, seg_obj, ng_obj, tot_obj] =
        parse_args<6>(args, kwargs, "OOOOOO:assign_espaloma_charges",
                      {"features", "senders", "receivers", "segment_ids", "num_graphs", "total_charges"});
    // The dtype must be exactly float32 and the array exactly 2-D. A float64 array is rejected
    // with TypeError rather than converted.
    if (!PyArray_Check(feat_obj) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(feat_obj)) != 2 ||
        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(feat_obj)) != NPY_FLOAT32)
        raise_type_error("features must be a 2D float32 numpy array");
    const npy_intp cols = PyArray_DIM(reinterpret_cast<PyArrayObject*>(feat_obj), 1);
    // Only the column count is checked here. Consistency of the row count with segment_ids is left
    // to infer_charges.
    if (cols != static_cast<npy_intp>(core::chem::kEspalomaFeatures))
        raise_value_error("features must have " + std::to_string(core::chem::kEspalomaFeatures) + " columns, got " +
                          std::to_string(cols));
    // The arguments are converted in this order, so the first bad argument in this sequence is the
    // one reported.
    auto senders = index_vec(snd_obj, "senders");
    auto receivers = index_vec(rcv_obj, "receivers");
    auto segments = index_vec(seg_obj, "segment_ids");
    const size_t num_graphs = to_usize(ng_obj, "num_graphs");
    auto totals = to_f32_vec(tot_obj, "total_charges");
    std::vector<float> features = to_f32_array(feat_obj, "features", 2).data;

    // All inputs are now local C++ vectors, so the work inside without_gil touches no Python
    // object.
    std::vector<float> charges;
    try {
        charges = without_gil([&] {
            const auto weights = core::chem::espaloma_weights_in_use();
            return core::chem::infer_charges(*weights, features, senders, receivers, segments, num_graphs, totals);
        });
    } catch (const core::chem::WeightBundleError& e) {
        raise(PyExc_RuntimeError, std::string("Failed to load weights: ") + e.what());
    } catch (const core::chem::ChargeInputError& e) {
        raise_value_error(std::string("assign_espaloma_charges failed: ") + e.what());
    }
    // The output length is taken from the returned charges, not from the feature rows.
    const auto n = static_cast<npy_intp>(charges.size());
    return to_array(std::move(charges), {n}, "charges");
}

}  // namespace
}  // namespace kalvane::py
