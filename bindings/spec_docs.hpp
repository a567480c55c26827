// Docstrings of OutputSpec and the option enumerations.
#pragma once

// The docstring of the OutputSpec class. It is one string literal built from adjacent literals.
// Each literal ends in an explicit \n so the Python help keeps the line breaks, and continuation
// lines are indented four spaces under their option. Every line but the last needs its trailing
// backslash, or the macro ends early and the rest becomes stray code. The text promises users some
// behaviour: equality, pickling and copying over every option, the selection order, and ValueError
// for requests that cannot be met. A change to any of these has to be made in this text as well.
#define SPEC_DOC \
    "Options of parse_structure: layout, selection, preparation and extra features.\n" \
    "\n" \
    "Every option is a constructor keyword and a read/write property. Two specs with the\n" \
    "same options compare equal; pickling and copying keep every option; parse_structure\n" \
    "never modifies a spec. A request that cannot be met (an unknown chain, an empty\n" \
    "residue range, ForceFieldOnly hydrogens without a force field, ...) raises ValueError\n" \
    "instead of returning something other than what was asked for.\n" \
    "\n" \
    "Selection happens before residues are prepared, in this order: models, one conformer\n" \
    "per residue, chains, HETATM/solvent flags, residue_range, then error_mode. It applies\n" \
    "to every layout, every selected model of the Atom37 stack and every per-atom key.\n" \
    "\n" \
    "Alternate locations: of a residue with several, the one with the highest summed\n" \
    "occupancy (the first listed on a tie) is kept with the atoms that have none; every\n" \
    "layout, hydrogen placement and parameterisation see that one conformer. The raw\n" \
    "readers (parse_pdb, ...) keep every conformer and report it in 'alt_locs'.\n" \
    "\n" \
    "coord_format: CoordFormat layout of the coordinates (default Atom37).\n" \
    "output_format_target: 'general' (default) or 'mpnn', case-insensitive; 'mpnn' puts O\n" \
    "    before CB in the backbone block of the features. Checked when the OutputSpec is used.\n" \
    "models: model numbers to keep (None = every model). Atom37 stacks several selected\n" \
    "    models into coordinates of shape (m, n, 37, 3); other layouts use the first one.\n" \
    "chains: chain identifiers to keep (None = all), by author chain id (the PDB chain\n" \
    "    column; mmCIF auth_asym_id), so a .pdb and a .cif file of one entry select the same\n" \
    "    residues; an mmCIF label_asym_id is accepted when no author chain has that name. A\n" \
    "    chain absent from the file, or chains holding no polymer residue, raise ValueError.\n" \
    "remove_hetatm, include_hetatm, remove_solvent: which non-polymer groups are kept.\n" \
    "    Polymer residues are always kept, also when written as HETATM (MSE, ...). Waters\n" \
    "    (HOH, WAT, SOL, TIP3, SPC, ...) are kept only with remove_solvent=False; ligands and\n" \
    "    monatomic ions (NA, CL, K, SOD, CLA, MG, ZN, ...) only with include_hetatm=True;\n" \
    "    remove_hetatm=True drops all of them whatever the other two say. Water and ions\n" \
    "    count as such also when an MD program writes them as ATOM records. The residue\n" \
    "    grids never hold non-polymer groups, so the flags change the Full atom list, the\n" \
    "    per-atom keys (chain_ids, molecule_type) and the features.\n" \
    "residue_range: (first, last): keep residues numbered first..last inclusive, with\n" \
    "    every insertion code; it applies to every kept residue, polymer or not. A range\n" \
    "    that selects no polymer residue, or first > last, raises ValueError.\n" \
    "add_hydrogens: add missing hydrogens. hydrogen_source: where they come from\n" \
    "    (HydrogenSource). relax_hydrogens, relax_max_iterations: relax them afterwards\n" \
    "    (None = the relaxation's default limit).\n" \
    "infer_bonds: return bonds, angles, dihedrals and impropers from the geometry.\n" \
    "compute_rbf, rbf_num_neighbors: neighbour indices and radial-basis features over the\n" \
    "    nearest rbf_num_neighbors residues (default 30).\n" \
    "compute_electrostatics: electrostatic features (need charges, e.g. parameterize_md).\n" \
    "electrostatics_noise: standard deviation of Gaussian noise added to every electrostatic\n" \
    "    feature value (None or 0 = none). Reproducible: the noise stream is ChaCha12 keyed\n" \
    "    with seed 0, so the same call gives the same noise. Needs compute_electrostatics;\n" \
    "    a negative or non-finite value raises ValueError.\n" \
    "compute_vdw: van der Waals features.\n" \
    "parameterize_md, force_field, auto_terminal_caps, missing_residue_mode, unit_system:\n" \
    "    force-field parameters from an XML file (force_field, a str or os.PathLike path;\n" \
    "    'gaff' without parameterize_md returns GAFF atom types).\n" \
    "ph: pH of the protonation states (default 7.0; None means 7.0).\n" \
    "include_b_factors, include_occupancy: float32 keys 'b_factors' and 'occupancy', one\n" \
    "    value per atom (Full) or per slot (grid layouts, 0 in empty slots), aligned with\n" \
    "    atom_mask; for an Atom37 stack the values of the first selected model.\n" \
    "error_mode: reaction to a residue missing atoms its layout expects, or of unknown type\n" \
    "    (ErrorMode: Warn logs, Skip drops the residue from every model, Fail raises).\n" \
    "enable_caching: answer a repeated call (same path, unchanged file, equal options) from\n" \
    "    the process-wide cache with the complete result. Requests with add_hydrogens,\n" \
    "    infer_bonds, compute_rbf, compute_electrostatics, compute_vdw or parameterize_md\n" \
    "    are never cached."

// Docstring of the CoordFormat enumeration. The float counts scale with residues or atoms: 10
// residues give 10*37*3 = 1110 floats in Atom37 and 10*14*3 = 420 in Atom14, while Full gives 3
// per kept atom. The integer values printed here are the ones users compare members against, so
// they have to match the enumeration's own values.
#define COORD_FORMAT_DOC \
    "Coordinate layout of parse_structure.\n" \
    "\n" \
    "Atom37: 37 atom slots per residue (n*37*3 floats). Atom14: 14 slots per residue.\n" \
    "Full: every kept atom, in file order (N*3 floats). BackboneOnly: N, CA, C, O per residue.\n" \
    "Members compare equal to their int value (Atom37=0, Atom14=1, Full=2, BackboneOnly=3)."

// Docstring of ErrorMode. ErrorMode is the last selection step in the order SPEC_DOC gives, so
// Skip removes residues only after models, conformers, chains, flags and residue_range have been
// applied. The numbers in parentheses are the members' integer values as users see them, with Warn
// (0) documented as the default.
#define ERROR_MODE_DOC \
    "Reaction of parse_structure to a per-residue problem: a polymer residue missing\n" \
    "atoms its layout expects (heavy atoms of a standard residue; N, CA, C, O for\n" \
    "BackboneOnly) or of unknown type.\n" \
    "\n" \
    "Warn (0): keep the residue; the layout logs what it misses (default).\n" \
    "Skip (1): drop such residues (from every selected model); one warning says how\n" \
    "    many were dropped and names the first.\n" \
    "Fail (2): the first problem raises ValueError naming the residue and the problem."

// Docstring of MissingResidueMode. The members are listed by use, not by value: the default Fail
// is 1 and SkipWarn is 0, so anyone relying on the integers must go by the numbers given, not the
// order. The text names the environment variables KALVANE_COMPONENTS and KALVANE_GAFF2_PARAMETERS
// that GaffFallback reads, so renaming either means updating this text.
#define MISSING_RESIDUE_MODE_DOC \
    "What force-field parameterisation does with atoms it cannot give parameters:\n" \
    "residues without a template, atoms their template does not name, and\n" \
    "incomplete residues (heavy atoms of the template missing).\n" \
    "\n" \
    "Fail (1, default): raise ValueError naming every such residue (name, chain,\n" \
    "    number) with its atom count or missing atoms, and what to do.\n" \
    "SkipWarn (0): leave their atoms (all atoms of an incomplete residue) without\n" \
    "    type and charge; one warning names them; num_skipped counts them.\n" \
    "GaffFallback (2): each whole molecule without a template (ligand, cofactor,\n" \
    "    buffer) gets GAFF2 types, charges from the built-in charge model (summing\n" \
    "    to its formal charge) and GAFF2 terms, chemistry from the component\n" \
    "    dictionary (KALVANE_COMPONENTS names a components.cif to search first);\n" \
    "    GAFF2 file from KALVANE_GAFF2_PARAMETERS or AmberTools. Molecules it cannot\n" \
    "    type (metals, covalent links, missing hydrogens) are refused by name;\n" \
    "    incomplete polymer residues are left out as with SkipWarn.\n" \
    "ClosestMatch (3): an incomplete residue takes its template's values for the\n" \
    "    atoms present, with a warning per residue; anything else raises."

// Docstring of HydrogenSource. It states that ForceFieldFirst yields the same atoms as
// FragmentLibrary, and that ForceFieldOnly raises ValueError both without a force field and while
// placement from templates is unavailable. Those sentences describe present behaviour and must be
// kept in step with the hydrogen placement code.
#define HYDROGEN_SOURCE_DOC \
    "Where parse_structure takes added hydrogens from (with add_hydrogens=True).\n" \
    "\n" \
    "ForceFieldFirst (0): the force field's templates where hydrogens can be placed from\n" \
    "    them, else the built-in fragment library (default). Hydrogens are placed from\n" \
    "    the fragment library today, so this gives the same atoms as FragmentLibrary.\n" \
    "FragmentLibrary (1): the built-in fragment library.\n" \
    "ForceFieldOnly (2): only from the force field; raises ValueError without force_field,\n" \
    "    and ValueError while placement from force-field templates is not available."

// Docstring of UnitSystem. Amber reports lengths in Angstrom and energies in kcal/mol, while
// Gromacs and OpenMM use nm and kJ/mol. So a length of 1 nm appears as 10 Angstrom under Amber,
// and an energy of 1 kcal/mol appears as 4.184 kJ/mol under the other two.
#define UNIT_SYSTEM_DOC \
    "Units of returned force-field parameters.\n" \
    "\n" \
    "Amber (0): Angstrom, kcal/mol (default). Gromacs (1) and OpenMM (2): nm, kJ/mol."
