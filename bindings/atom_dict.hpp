// Conversion of an atom table into the dict returned by the low-level readers.
#pragma once
#include "core/atom_table.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
// `models`: the model number of every atom (one per row), or null for a reader
// without models (every atom then has model 1).
Ref atom_table_to_dict(core::RawAtomData&& table, const core::ModelNumbers* models = nullptr);
}
